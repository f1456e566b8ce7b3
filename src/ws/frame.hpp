#pragma once

// RFC 6455 frame layer without I/O: frame headers, masking and close codes.
//
//   parseFrameHeader(data, size)        -> FrameHeader, or nullopt while bytes are missing
//   writeFrameHeader(out, fin, op, len, key) -> header bytes written (<= kMaxHeaderSize)
//   frameHeaderSize(len, masked)
//   writeMaskedFrame(out, fin, op, payload, n, key) -> header and masked payload in one pass
//   maskCopy(dst, src, n, key, offset)  XOR with the masking key, 16 bytes at a time;
//                                       dst may equal src or lie before it (in-place shift)
//   nextMaskKey(key)                    fresh key from the CSPRNG (per-thread pool)
//   isValidReceivedCloseCode(code)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cg::ws {

// Which end of the connection we are: the server reads masked frames and
// writes unmasked ones; the client the reverse.
enum class Role { Server, Client };

enum class MessageType : std::uint8_t { Text = 1, Binary = 2 };

enum class Opcode : std::uint8_t {
    Continuation = 0,
    Text = 1,
    Binary = 2,
    Close = 8,
    Ping = 9,
    Pong = 10,
};

using MaskKey = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kMaxHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
    bool fin = false;
    std::uint8_t rsv = 0;  // bit 2 = RSV1, bit 1 = RSV2, bit 0 = RSV3
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t length = 0;
    MaskKey key{};
    std::size_t size = 0;  // bytes of the header itself

    bool isControl() const { return (opcode & 0x8) != 0; }
};

// Parses the frame header at the start of `data`; nullopt when `size` bytes do
// not hold the whole header yet.
std::optional<FrameHeader> parseFrameHeader(const char* data, std::size_t size);

std::size_t frameHeaderSize(std::uint64_t length, bool masked);

// Writes a header with the shortest length form; `key` null means unmasked.
std::size_t writeFrameHeader(char* out, bool fin, Opcode opcode, std::uint64_t length, const MaskKey* key);

// A whole client frame: header, then the payload masked while it is copied.
// `out` needs frameHeaderSize(n, true) + n bytes; returns that size.
std::size_t writeMaskedFrame(char* out, bool fin, Opcode opcode, const char* payload, std::size_t n,
                             const MaskKey& key);

// dst[i] = src[i] ^ key[(offset + i) % 4] for i < n. dst == src masks in place;
// dst < src is allowed (the bytes move down while being masked).
void maskCopy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::size_t offset);

inline void maskInPlace(char* data, std::size_t n, const MaskKey& key, std::size_t offset = 0) {
    maskCopy(data, data, n, key, offset);
}

// A fresh, unpredictable masking key; false when the random source failed.
bool nextMaskKey(MaskKey& key);

// Codes a peer may send in a close frame.
bool isValidReceivedCloseCode(int code);

}  // namespace cg::ws
