// Arbitrary bytes to the WebSocket frame reader, in both roles and with the
// bytes split into receives of varying size. Beyond memory errors (the
// sanitizers) it checks that a message never claims more bytes than arrived,
// that every message has room for a header in front of it and stays within the
// size limit, and that the buffer grows with the bytes received, never with
// what a length field announces.
//
// Input: byte 0 picks the role (bit 0) and the receive size (bits 1-7); the rest
// is the byte stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/utf8.hpp"
#include "ws/frame_reader.hpp"

using namespace cg::ws;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Role role = (data[0] & 1) ? Role::Server : Role::Client;
    const std::size_t step = 1 + static_cast<std::size_t>(data[0] >> 1) * 13;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t total = size - 1;

    // A small limit, so that fuzzed lengths reach it and messages get near it.
    constexpr std::uint64_t kLimit = 1 << 16;
    FrameReader reader(role, role == Role::Server ? 1024 : 4096, kLimit);
    std::size_t fed = 0;
    for (;;) {
        ReadEvent ev = reader.next();
        switch (ev.kind) {
            case ReadEvent::Kind::NeedMore: {
                if (fed == total) return 0;
                auto space = reader.prepare();
                check(!space.empty());
                const std::size_t n = std::min({step, space.size(), total - fed});
                std::memcpy(space.data(), bytes + fed, n);
                reader.commit(n);
                fed += n;
                check(reader.capacity() <= 4 * fed + 2 * 4096 + 64);
                break;
            }
            case ReadEvent::Kind::Message: {
                check(ev.payload.size() <= fed);
                check(ev.payload.size() <= kLimit);
                check(ev.headroom >= kMaxHeaderSize);
                // Touch every byte of the message and of its headroom.
                unsigned sum = 0;
                for (std::size_t i = 0; i < ev.payload.size(); ++i) sum += static_cast<unsigned char>(ev.payload[i]);
                std::memset(ev.payload.data() - kMaxHeaderSize, static_cast<int>(sum & 0xff), kMaxHeaderSize);
                reader.releaseIdleBuffer();
                break;
            }
            case ReadEvent::Kind::Ping:
            case ReadEvent::Kind::Pong:
                check(ev.payload.size() <= kMaxControlPayload);
                break;
            case ReadEvent::Kind::Close:
                check(ev.closeCode == 1005 || isValidReceivedCloseCode(ev.closeCode));
                check(cg::isValidUtf8({ev.payload.data(), ev.payload.size()}));
                return 0;
            case ReadEvent::Kind::Violation:
                check(!ev.reason.empty());
                return 0;
            case ReadEvent::Kind::TooBig:
                return 0;
        }
    }
}
