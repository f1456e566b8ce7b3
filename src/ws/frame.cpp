/*
 * Encodes and decodes frame headers and XORs payloads with the masking key, in memory the caller
 * supplies. Parsing only reports what the bits say; FrameReader::next judges reserved bits,
 * opcodes and lengths. A masked frame is written header first, then the payload right behind it.
 * The only state kept between calls is the per-thread pool of masking keys.
 */
#include "ws/frame.hpp"

#include <openssl/rand.h>

#include <cstring>

namespace cg::ws {

std::optional<FrameHeader> parseFrameHeader(const char* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    FrameHeader h;
    h.fin = (p[0] & 0x80) != 0;
    h.rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x7);
    h.opcode = p[0] & 0x0f;
    h.masked = (p[1] & 0x80) != 0;
    const unsigned len7 = p[1] & 0x7f;
    // The first two bytes settle the full header size before more is read: masked with len7 = 126
    // needs 2 + 2 + 4 = 8 bytes. When some are missing nothing is consumed, so the caller parses
    // again from the same start.
    std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
    if (size < need) return std::nullopt;
    std::size_t pos = 2;
    if (len7 == 126) {
        // Lengths travel most significant byte first: 0x01 0x00 is 256.
        h.length = (std::uint64_t{p[2]} << 8) | p[3];
        pos = 4;
    } else if (len7 == 127) {
        h.length = 0;
        for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
        pos = 10;
    } else {
        h.length = len7;
    }
    if (h.masked) {
        std::memcpy(h.key.data(), p + pos, 4);
        pos += 4;
    }
    h.size = pos;
    return h;
}

std::size_t frameHeaderSize(std::uint64_t length, bool masked) {
    // The limits must match those in writeFrameHeader, because output buffers are sized from this:
    // 125 takes 2 bytes, 126 takes 4, 65536 takes 10.
    const std::size_t base = length < 126 ? 2 : length <= 0xffff ? 4 : 10;
    return base + (masked ? 4 : 0);
}

std::size_t writeFrameHeader(char* out, bool fin, Opcode opcode, std::uint64_t length, const MaskKey* key) {
    auto* p = reinterpret_cast<unsigned char*>(out);
    p[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | static_cast<unsigned>(opcode));
    const unsigned char maskBit = key ? 0x80 : 0;
    std::size_t pos;
    if (length < 126) {
        p[1] = static_cast<unsigned char>(maskBit | length);
        pos = 2;
    } else if (length <= 0xffff) {
        p[1] = maskBit | 126;
        p[2] = static_cast<unsigned char>(length >> 8);
        p[3] = static_cast<unsigned char>(length);
        pos = 4;
    } else {
        p[1] = maskBit | 127;
        // The shifts run from 56 down to 0, so length 65536 puts its 1 in p[7].
        for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        pos = 10;
    }
    if (key) {
        std::memcpy(p + pos, key->data(), 4);
        pos += 4;
    }
    return pos;
}

namespace {
// A GNU vector type: the compiler turns the XOR below into one SIMD
// instruction per 16 bytes (SSE2 on x86-64, NEON on ARM) without intrinsics.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
}  // namespace

void maskCopy(char* dst, const char* src, std::size_t n, const MaskKey& key, std::size_t offset) {
    unsigned char pattern[16];
    // Rotates the key so that pattern[0] belongs to src[0]; offset 3 gives key[3], key[0], key[1]
    // and so on. As 16 is a multiple of 4, the same pattern fits every block.
    for (std::size_t i = 0; i < 16; ++i) pattern[i] = key[(offset + i) & 3];
    Bytes16 k;
    std::memcpy(&k, pattern, 16);

    std::size_t i = 0;
    // Every block is loaded before it is stored, so a destination below the
    // source never overwrites bytes that have not been read yet.
    for (; i + 64 <= n; i += 64) {
        Bytes16 a, b, c, d;
        std::memcpy(&a, src + i, 16);
        std::memcpy(&b, src + i + 16, 16);
        std::memcpy(&c, src + i + 32, 16);
        std::memcpy(&d, src + i + 48, 16);
        a ^= k;
        b ^= k;
        c ^= k;
        d ^= k;
        std::memcpy(dst + i, &a, 16);
        std::memcpy(dst + i + 16, &b, 16);
        std::memcpy(dst + i + 32, &c, 16);
        std::memcpy(dst + i + 48, &d, 16);
    }
    for (; i + 16 <= n; i += 16) {
        Bytes16 a;
        std::memcpy(&a, src + i, 16);
        a ^= k;
        std::memcpy(dst + i, &a, 16);
    }
    // Here i is a multiple of 16, so the pattern restarts at its first byte. With n = 70 the first
    // loop takes 64 bytes and this one the last 6.
    for (; i < n; ++i) dst[i] = static_cast<char>(static_cast<unsigned char>(src[i]) ^ pattern[i & 15]);
}

std::size_t writeMaskedFrame(char* out, bool fin, Opcode opcode, const char* payload, std::size_t n,
                             const MaskKey& key) {
    const std::size_t hl = writeFrameHeader(out, fin, opcode, n, &key);
    // A payload overlapping `out` must not start before out + hl, or the header and the upward
    // copy would overwrite unread bytes.
    maskCopy(out + hl, payload, n, key, 0);
    return hl + n;
}

bool nextMaskKey(MaskKey& key) {
    // RAND_bytes costs far more per call than per byte, so keys are drawn 256 at a time.
    struct Pool {
        unsigned char bytes[1024];
        // Starts out as used up, so a thread's first call fills the pool.
        std::size_t used = sizeof bytes;
    };
    thread_local Pool pool;
    if (pool.used == sizeof pool.bytes) {
        // On failure `used` stays at the end, so the next call draws again instead of handing out
        // wiped bytes.
        if (RAND_bytes(pool.bytes, sizeof pool.bytes) != 1) return false;
        pool.used = 0;
    }
    std::memcpy(key.data(), pool.bytes + pool.used, 4);
    // A key is handed out once.
    std::memset(pool.bytes + pool.used, 0, 4);
    pool.used += 4;
    return true;
}

bool isValidReceivedCloseCode(int code) {
    // Refuses 1004 to 1006, among others: FrameReader itself reports 1005 for a close without a
    // code.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

}  // namespace cg::ws
