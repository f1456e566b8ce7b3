#pragma once

// Whether a message from the browser belongs to the VNC (RFB, RFC 6143)
// handshake, whose authentication answers are withheld from recordings: a VNC
// password's challenge response, or VeNCrypt's plain user name and password
// (with Proxmox, the VNC ticket).
//
// The handshake is over at the first browser message that is made entirely of
// well-formed client messages of the normal phase (a client's first one is
// SetPixelFormat or SetEncodings); everything before it is withheld. A stream
// that never gets there (a protocol that is not RFB) is withheld whole: the
// rule errs toward keeping secrets out.

#include <span>

namespace cg::recording {

// True when `message` is one or more whole RFB client messages of the normal
// phase (SetPixelFormat, SetEncodings, FramebufferUpdateRequest, KeyEvent,
// PointerEvent, ClientCutText, QEMU's extended key event) and nothing else.
bool isNormalPhaseClientMessage(std::span<const char> message);

}  // namespace cg::recording
