#include "recording/client_handshake.hpp"

#include <cstddef>
#include <cstdint>

namespace cg::recording {
namespace {

std::uint8_t byteAt(std::span<const char> m, std::size_t i) { return static_cast<std::uint8_t>(m[i]); }

std::uint32_t bigEndian(std::span<const char> m, std::size_t i, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k) v = (v << 8) | byteAt(m, i + k);
    return v;
}

bool zeros(std::span<const char> m, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (byteAt(m, i) != 0) return false;
    return true;
}

// The size of the whole client message at the start of `m`, or 0 when it is not one.
std::size_t clientMessageSize(std::span<const char> m) {
    const std::size_t have = m.size();
    switch (byteAt(m, 0)) {
        case 0: {  // SetPixelFormat: padding, then a pixel format a client can ask for
            if (have < 20 || !zeros(m, 1, 4) || !zeros(m, 17, 20)) return 0;
            const auto bpp = byteAt(m, 4), depth = byteAt(m, 5);
            if ((bpp != 8 && bpp != 16 && bpp != 32) || depth == 0 || depth > bpp) return 0;
            if (byteAt(m, 6) > 1 || byteAt(m, 7) > 1) return 0;
            return 20;
        }
        case 2: {  // SetEncodings
            if (have < 4 || byteAt(m, 1) != 0) return 0;
            const std::size_t size = 4 + 4 * std::size_t{bigEndian(m, 2, 2)};
            return have >= size ? size : 0;
        }
        case 3:  // FramebufferUpdateRequest
            return have >= 10 && byteAt(m, 1) <= 1 ? 10 : 0;
        case 4:  // KeyEvent
            return have >= 8 && byteAt(m, 1) <= 1 && zeros(m, 2, 4) ? 8 : 0;
        case 5:  // PointerEvent
            return have >= 6 ? 6 : 0;
        case 6: {  // ClientCutText (a negative length is the extended clipboard)
            if (have < 8 || !zeros(m, 1, 4)) return 0;
            const auto length = static_cast<std::int32_t>(bigEndian(m, 4, 4));
            const std::size_t size =
                8 + static_cast<std::size_t>(length < 0 ? -static_cast<std::int64_t>(length) : length);
            return have >= size ? size : 0;
        }
        case 255:  // QEMU client message: the extended key event
            return have >= 12 && byteAt(m, 1) == 0 && bigEndian(m, 2, 2) <= 1 ? 12 : 0;
        default:
            return 0;
    }
}

}  // namespace

bool isNormalPhaseClientMessage(std::span<const char> message) {
    if (message.empty()) return false;
    while (!message.empty()) {
        const std::size_t size = clientMessageSize(message);
        if (size == 0) return false;
        message = message.subspan(size);
    }
    return true;
}

}  // namespace cg::recording
