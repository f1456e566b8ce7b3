#pragma once

// Turns the bytes of one direction of a WebSocket connection into messages and
// control frames, without doing any I/O itself:
//
//   auto space = reader.prepare();            // where the next received bytes go
//   reader.commit(n);                         // n bytes were received there
//   for (auto ev = reader.next(); ev.kind != ReadEvent::Kind::NeedMore; ev = reader.next()) ...
//
// A message is reassembled in place in the reader's one buffer: payloads are
// unmasked while they are moved together, and the message is handed out as a
// view with spare bytes in front of it, where a writer can put the next frame
// header without copying the payload. The buffer grows only as bytes arrive
// (doubling when it is full of live bytes), never because a length field
// announces a large frame; between messages it can be given back. A message
// may not grow past the reader's limit: a frame that would take it there is
// refused as soon as its header arrives, before any of its bytes are held.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ws/frame.hpp"

namespace cg::ws {

// The message size limit unless the caller sets one: noVNC's messages are
// small, a clipboard paste can be large.
inline constexpr std::uint64_t kDefaultMaxMessage = 16u << 20;

struct ReadEvent {
    enum class Kind {
        NeedMore,   // every buffered byte is used; receive more
        Message,    // a whole data message: type, payload, headroom
        Ping,       // payload
        Pong,       // payload
        Close,      // closeCode (1005 when the frame had no body), payload = reason
        Violation,  // reason: the protocol violations of one frame, joined by ", "
        TooBig,     // a data frame would take its message past the size limit
    };
    Kind kind = Kind::NeedMore;
    MessageType type = MessageType::Binary;
    std::span<char> payload;
    // Writable bytes directly in front of payload.data() (messages only).
    std::size_t headroom = 0;
    int closeCode = 0;
    std::string reason;
};

class FrameReader {
public:
    // Spare bytes kept in front of every message: room for the largest header.
    static constexpr std::size_t kHeadroom = 16;

    // `smallCapacity`: the buffer size used between messages (at least 256);
    // `maxMessage`: the largest message payload accepted.
    FrameReader(Role role, std::size_t smallCapacity, std::uint64_t maxMessage = kDefaultMaxMessage);

    // Bytes that were received before the reader existed (after a handshake).
    void preload(std::string_view bytes);

    // Free space at the end of the buffer for the next receive; never empty.
    // Within a large message it ends where the message does.
    std::span<char> prepare();
    void commit(std::size_t n);

    // The next event from the buffered bytes. The spans it returns stay valid
    // until the next call of next(), prepare() or releaseIdleBuffer().
    ReadEvent next();

    // Called between messages: frees the buffer when it holds no bytes, and
    // shrinks one that grew for a large message to the small size otherwise,
    // keeping the bytes. Does nothing in the middle of a message.
    void releaseIdleBuffer();
    // Between messages with no byte buffered.
    bool isEmpty() const { return !assembling_ && !inPayload_ && rpos_ == wpos_; }
    // Between messages while holding a buffer grown far beyond what the last
    // message needed: a peer that streams large messages keeps its buffer (a
    // buffer regrown for every message would copy each one several times), one
    // that went back to small messages after a large one gives it up.
    bool holdsLargeBuffer() const {
        return cap_ > small_ && cap_ / 4 > lastMessage_ + kHeadroom && !assembling_ && !inPayload_;
    }

    std::size_t capacity() const { return cap_; }
    std::size_t buffered() const { return wpos_ - rpos_; }

private:
    void relocate(std::size_t capacity);
    ReadEvent violation(std::string reason);

    Role role_;
    std::size_t small_;
    std::uint64_t maxMessage_;
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t rpos_ = 0;  // first unparsed byte
    std::size_t wpos_ = 0;  // end of the received bytes

    // The data frame whose payload is being received.
    bool inPayload_ = false;
    bool frameFin_ = false;
    bool frameMasked_ = false;
    MaskKey frameKey_{};
    std::size_t maskOffset_ = 0;
    std::uint64_t frameRemaining_ = 0;

    // The message being assembled at [msgStart_, msgEnd_).
    bool assembling_ = false;
    bool expectContinuation_ = false;  // the last data frame had no FIN
    MessageType msgType_ = MessageType::Binary;
    std::size_t msgStart_ = 0;
    std::size_t msgEnd_ = 0;
    std::size_t lastMessage_ = 0;  // payload bytes of the last message handed out
};

}  // namespace cg::ws
