// The codec without sockets: header forms, masking, close codes, UTF-8, and
// how the reader's buffer behaves under arbitrary splits and lying lengths.
#include "ws/frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "ws/frame_reader.hpp"

namespace cg::ws {
namespace {

using test::makeFrame;

// Each header goes through writeFrameHeader and back through parseFrameHeader, and its size must
// also agree with frameHeaderSize, so the three functions are held to one idea of the layout.
TEST(FrameHeader, RoundTripsEveryLengthForm) {
    const MaskKey key{1, 2, 3, 4};
    // The values sit on both sides of each change of encoding: 125 still fits the second header
    // byte, 126 and 65535 take a 16-bit field, 65536 and up a 64-bit one. (1ull << 63) - 1 is the
    // largest length with the top bit clear.
    for (std::uint64_t len : {0ull, 1ull, 125ull, 126ull, 65535ull, 65536ull, 1ull << 32, (1ull << 63) - 1}) {
        for (bool masked : {false, true}) {
            char buf[kMaxHeaderSize];
            // A null key pointer asks for an unmasked header. A masked length of 126, for example,
            // takes 2 + 2 + 4 = 8 bytes.
            const std::size_t n = writeFrameHeader(buf, true, Opcode::Binary, len, masked ? &key : nullptr);
            ASSERT_EQ(n, frameHeaderSize(len, masked)) << len;
            // One byte short of the header is "need more".
            EXPECT_FALSE(parseFrameHeader(buf, n - 1)) << len;
            const auto h = parseFrameHeader(buf, n);
            ASSERT_TRUE(h);
            EXPECT_EQ(h->length, len);
            EXPECT_EQ(h->size, n);
            EXPECT_EQ(h->masked, masked);
            EXPECT_TRUE(h->fin);
            EXPECT_EQ(h->opcode, 2);
            if (masked) {
                EXPECT_EQ(h->key, key);
            }
        }
    }
}

// A round trip alone would pass if writer and parser shared the same mistake, so the bytes are
// also held against those of makeFrame. 0x81 is FIN plus the text opcode.
TEST(FrameHeader, AgreesWithAnIndependentEncoder) {
    for (std::size_t len : {0u, 125u, 126u, 65535u, 65536u}) {
        const std::string frame = makeFrame(0x81, std::string(len, 'x'), false);
        char buf[kMaxHeaderSize];
        const std::size_t n = writeFrameHeader(buf, true, Opcode::Text, len, nullptr);
        // makeFrame returns header and payload together, so only its first n bytes are compared.
        EXPECT_EQ(std::string(buf, n), frame.substr(0, n)) << len;
    }
}

TEST(Masking, MatchesBytewiseXorForEveryOffsetAndLength) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const MaskKey key{0xde, 0xad, 0xbe, 0xef};
    for (std::size_t len = 0; len < 300; ++len) {
        std::string src(len, '\0');
        for (auto& c : src) c = static_cast<char>(rng());
        // The key repeats every four bytes, so these four offsets cover all cases. With offset 3,
        // byte 0 is XORed with key[3] and byte 1 with key[0], which is what masking a payload in
        // pieces needs.
        for (std::size_t offset = 0; offset < 4; ++offset) {
            std::string expected = src;
            for (std::size_t i = 0; i < len; ++i) expected[i] = static_cast<char>(src[i] ^ key[(offset + i) % 4]);
            std::string dst(len, '\0');
            maskCopy(dst.data(), src.data(), len, key, offset);
            ASSERT_EQ(dst, expected) << len << "/" << offset;
            std::string inPlace = src;
            maskInPlace(inPlace.data(), len, key, offset);
            ASSERT_EQ(inPlace, expected) << len << "/" << offset;
        }
    }
}

TEST(Masking, ShiftsDownOverlappingBytesCorrectly) {
    // The reader unmasks a later frame while moving it down over the headers before it.
    std::mt19937 rng(9);
    const MaskKey key{9, 8, 7, 6};
    // Source and destination overlap whenever len is greater than gap. The gaps include the header
    // sizes 2, 6 and 14, and both lists straddle 16 or 64, where a copy that works in blocks would
    // be the first to overwrite bytes it has not read yet.
    for (std::size_t gap : {1u, 2u, 6u, 14u, 15u, 16u, 17u, 100u}) {
        for (std::size_t len : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u}) {
            std::string buf(gap + len, '\0');
            for (auto& c : buf) c = static_cast<char>(rng());
            // The expected bytes must be taken before maskCopy runs, because an overlapping copy
            // overwrites its own source.
            std::string expected = buf.substr(gap);
            for (std::size_t i = 0; i < len; ++i) expected[i] = static_cast<char>(expected[i] ^ key[i % 4]);
            maskCopy(buf.data(), buf.data() + gap, len, key, 0);
            // Only the first len bytes are the result; what follows is left over from the source.
            ASSERT_EQ(buf.substr(0, len), expected) << gap << "/" << len;
        }
    }
}

TEST(Masking, KeysAreFreshEachTime) {
    std::vector<MaskKey> keys(1000);
    // A failed call ends the test here, before keys that were not filled in could be counted.
    for (auto& k : keys) ASSERT_TRUE(nextMaskKey(k));
    // std::unique drops only adjacent duplicates, hence the sort. Its result then gives the number
    // of distinct keys, and 999 leaves room for one colliding pair.
    std::sort(keys.begin(), keys.end());
    // 1000 random 32-bit keys collide with a chance of about 1 in 10,000.
    EXPECT_GE(std::unique(keys.begin(), keys.end()) - keys.begin(), 999);
}

TEST(CloseCodes, OnlyTheCodesAPeerMaySend) {
    struct Case {
        int code;
        bool valid;
    };
    // The codes stand on both sides of each edge: 999 and 1000, 1003 and 1004, 1006 and 1007, 1013
    // and 1014, 2999 and 3000, 4999 and 5000. 65535 is the largest value the two-byte field can
    // carry.
    const Case cases[] = {{999, false},  {1000, true}, {1001, true},  {1003, true},  {1004, false}, {1005, false},
                          {1006, false}, {1007, true}, {1013, true},  {1014, false}, {1015, false}, {2999, false},
                          {3000, true},  {4999, true}, {5000, false}, {65535, false}};
    for (const auto& c : cases) EXPECT_EQ(isValidReceivedCloseCode(c.code), c.valid) << c.code;
}

// Feeds `bytes` to a reader in pieces of `step` bytes and collects the events.
std::vector<std::string> readAll(Role role, const std::string& bytes, std::size_t step,
                                 std::uint64_t maxMessage = kDefaultMaxMessage) {
    // A size of 256 is far below the 5000-byte fragments fed in later, so the buffer has to cope
    // with payloads that outgrow it.
    FrameReader reader(role, 256, maxMessage);
    std::vector<std::string> events;
    std::size_t pos = 0;
    // The reader is drained until it asks for more, and only then gets another piece, so one piece
    // holding several frames still yields all their events. Input that stops inside a frame simply
    // ends the run without an event for that frame.
    for (;;) {
        ReadEvent ev = reader.next();
        switch (ev.kind) {
            case ReadEvent::Kind::NeedMore: {
                if (pos == bytes.size()) return events;
                auto space = reader.prepare();
                // The piece is cut to the room offered and to what is left of the input. prepare()
                // has to offer at least one byte, or this loop would never advance.
                const std::size_t n = std::min({step, space.size(), bytes.size() - pos});
                std::memcpy(space.data(), bytes.data() + pos, n);
                reader.commit(n);
                pos += n;
                break;
            }
            case ReadEvent::Kind::Message:
                // Each message must leave room in front of its payload for the largest header.
                // EXPECT is used because gtest's ASSERT macros need a function returning void.
                EXPECT_GE(ev.headroom, kMaxHeaderSize);
                // The bytes are copied into a string with an explicit size, so zero bytes survive
                // and the events outlive the reader.
                events.push_back((ev.type == MessageType::Text ? "text:" : "binary:") +
                                 std::string(ev.payload.data(), ev.payload.size()));
                break;
            case ReadEvent::Kind::Ping:
                events.push_back("ping:" + std::string(ev.payload.data(), ev.payload.size()));
                break;
            case ReadEvent::Kind::Pong:
                events.push_back("pong:" + std::string(ev.payload.data(), ev.payload.size()));
                break;
            // Close, Violation and TooBig end the run: next() is not called again, so each of them
            // can only be the last event.
            case ReadEvent::Kind::Close:
                events.push_back("close:" + std::to_string(ev.closeCode) + ":" +
                                 std::string(ev.payload.data(), ev.payload.size()));
                return events;
            case ReadEvent::Kind::Violation:
                events.push_back("violation:" + ev.reason);
                return events;
            case ReadEvent::Kind::TooBig:
                events.push_back("too big");
                return events;
        }
    }
}

TEST(FrameReader, ReassemblesTheSameWayHoweverTheBytesArrive) {
    const std::string big(5000, 'b');
    // One text message is split as "Hel", "lo " and "world" (0x01, 0x00, 0x80), with a ping and a
    // pong between its fragments.
    const std::string stream = makeFrame(0x01, "Hel", true) + makeFrame(0x89, "p1", true) +
                               makeFrame(0x00, "lo ", true) + makeFrame(0x8a, "", true) +
                               makeFrame(0x80, "world", true) + makeFrame(0x82, "", true) + makeFrame(0x02, big, true) +
                               makeFrame(0x80, big, true) + makeFrame(0x81, "\xff\xfe not utf8", true) +
                               makeFrame(0x88, test::closePayload(1000, "bye"), true);
    // The ping and pong come out ahead of the text message they interrupted, since that is
    // complete only at its last fragment. The two 5000-byte fragments become one message, and a
    // text payload that is not UTF-8 is passed on unchanged.
    const std::vector<std::string> expected = {
        "ping:p1",       "pong:", "text:Hello world", "binary:", "binary:" + big + big, "text:\xff\xfe not utf8",
        "close:1000:bye"};
    // A step of 1 splits every header and payload, while 100000 exceeds the whole stream, leaving
    // the reader's own space as the only limit.
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u, 100000u})
        EXPECT_EQ(readAll(Role::Server, stream, step), expected) << "step " << step;
}

TEST(FrameReader, ReportsEveryViolationOfAFrame) {
    struct Case {
        const char* name;
        Role role;
        std::string bytes;
        std::string reason;
    };
    // The first byte holds FIN (0x80), RSV1 to RSV3 (0x40, 0x20, 0x10) and the opcode in its low
    // four bits. So 0x73 is all three RSV bits with opcode 3, and 0x49 is RSV1 on a ping without
    // FIN. A server expects masked frames and a client unmasked ones. Faults found together are
    // joined in a fixed order. The raw 64-bit headers pass their size explicitly, because a zero
    // byte would otherwise end the literal.
    const Case cases[] = {
        {"unmasked from browser", Role::Server, makeFrame(0x82, "x", false), "bad MASK"},
        {"masked from node", Role::Client, makeFrame(0x82, "x", true), "bad MASK"},
        {"rsv1", Role::Server, makeFrame(0xc2, "x", true), "RSV1 set"},
        {"rsv2", Role::Server, makeFrame(0xa2, "x", true), "RSV2 set"},
        {"rsv3", Role::Server, makeFrame(0x92, "x", true), "RSV3 set"},
        {"opcode 3", Role::Server, makeFrame(0x83, "x", true), "bad opcode 3"},
        {"opcode 11", Role::Client, makeFrame(0x8b, "", false), "bad opcode 11"},
        {"long ping", Role::Server, makeFrame(0x89, std::string(126, 'p'), true), "len > 125 for control"},
        {"ping without fin", Role::Server, makeFrame(0x09, "p", true), "FIN not set on control"},
        {"lone continuation", Role::Server, makeFrame(0x80, "x", true), "continuation after FIN"},
        {"data before fin", Role::Server, makeFrame(0x01, "a", true) + makeFrame(0x81, "b", true), "data before FIN"},
        {"close code 1004", Role::Server, makeFrame(0x88, test::closePayload(1004), true), "bad close code 1004"},
        {"close code 1005 on the wire", Role::Client, makeFrame(0x88, test::closePayload(1005), false),
         "bad close code 1005"},
        {"close body of one byte", Role::Server, makeFrame(0x88, "x", true), "len = 1 for close"},
        {"close body of one byte from the node", Role::Client, makeFrame(0x88, "\x03", false), "len = 1 for close"},
        {"close reason not utf8", Role::Server, makeFrame(0x88, test::closePayload(1000, "\xff"), true),
         "invalid utf8 payload in close frame"},
        {"several at once", Role::Server, makeFrame(0x73, "x", false),
         "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
        {"control, several", Role::Client, makeFrame(0x49, std::string(200, 'p'), true),
         "RSV1 set, len > 125 for control, FIN not set on control, bad MASK"},
        {"64-bit length with its top bit set", Role::Client, std::string("\x82\x7f\x80\0\0\0\0\0\0\x01", 10),
         "len >= 2^63"},
        {"top bit set on a continuation", Role::Server,
         makeFrame(0x02, "a", true) + std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\1\2\3\4", 14),
         "len >= 2^63"},
    };
    for (const auto& c : cases) {
        const auto events = readAll(c.role, c.bytes, 100000);
        // back() on an empty vector is undefined, so an empty result has to stop the test first.
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back(), "violation:" + c.reason) << c.name;
    }
}

TEST(FrameReader, CloseWithoutBodyIs1005) {
    // 1005 stands for "no code given" and is reported only for an empty body; the same number sent
    // as a code is a violation. Nothing follows the last colon because the reason is empty.
    EXPECT_EQ(readAll(Role::Server, makeFrame(0x88, "", true), 10), std::vector<std::string>{"close:1005:"});
    EXPECT_EQ(readAll(Role::Client, makeFrame(0x88, "", false), 1), std::vector<std::string>{"close:1005:"});
}

TEST(FrameReader, ALyingLengthReservesNothingUntilBytesArrive) {
    // Even where the limit would allow the length, only bytes that arrived take memory.
    FrameReader reader(Role::Client, 1024, std::uint64_t{1} << 63);
    // Claims 2^62 bytes, then sends 100 KB of them.
    std::string header = "\x82\x7f";
    // The length is appended with its highest byte first: 0x40, then seven zeros. Its top bit is
    // clear, so it is not refused as 2^63 or more.
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>(((1ull << 62) >> (8 * i)) & 0xff));
    reader.preload(header);
    std::size_t fed = header.size();
    const std::string chunk(1000, 'z');
    for (int i = 0; i < 100; ++i) {
        // The whole header is already in the reader, so the claimed length is available to it each
        // time it asks for more.
        ASSERT_EQ(reader.next().kind, ReadEvent::Kind::NeedMore);
        std::string_view rest = chunk;
        // prepare() may offer less than a whole chunk, so the chunk goes in over as many rounds as
        // it takes.
        while (!rest.empty()) {
            auto space = reader.prepare();
            const std::size_t n = std::min(space.size(), rest.size());
            std::memcpy(space.data(), rest.data(), n);
            reader.commit(n);
            rest.remove_prefix(n);
        }
        fed += chunk.size();
        // The bound follows the bytes fed, not the length claimed: 4 * 1010 + 4096 = 8136 after
        // the first chunk and 404136 after the last. The factor leaves room for a buffer that
        // grows in steps.
        EXPECT_LE(reader.capacity(), 4 * fed + 4096);
    }
}

TEST(FrameReader, RefusesAMessagePastTheLimitFromItsHeaderAlone) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string last;
    };
    const std::string at(1000, 'a');
    // Only the header of the frame that crosses the limit is given: no payload byte is needed to refuse it.
    auto headerOf = [](std::uint8_t first, std::size_t n) {
        // A masked header takes 2 + 4 = 6 bytes, 2 + 2 + 4 = 8 with a 16-bit length, or 2 + 8 + 4
        // = 14 with a 64-bit one. For n = 1001 the cut is at 8.
        return makeFrame(first, std::string(n, 'x'), true).substr(0, n < 126 ? 6 : n < 65536 ? 8 : 14);
    };
    // The limit is inclusive and applies to the sum of a message's fragments: 600 + 400 = 1000
    // passes, 600 + 401 = 1001 is refused.
    const Case cases[] = {
        {"exactly the limit", makeFrame(0x82, at, true), "binary:" + at},
        {"one byte more", headerOf(0x82, 1001), "too big"},
        {"a 64 KiB header", headerOf(0x82, 70000), "too big"},
        {"fragments up to the limit", makeFrame(0x02, at.substr(0, 600), true) + makeFrame(0x80, at.substr(600), true),
         "binary:" + at},
        {"fragments past the limit", makeFrame(0x01, at.substr(0, 600), true) + headerOf(0x80, 401), "too big"},
        {"endless empty fragments stay within it",
         makeFrame(0x01, "", true) + makeFrame(0x00, "", true) + makeFrame(0x00, "", true) + makeFrame(0x80, "x", true),
         "text:x"},
        {"control frames are not messages", makeFrame(0x89, std::string(125, 'p'), true) + makeFrame(0x82, "ok", true),
         "binary:ok"},
    };
    for (const auto& c : cases) {
        // If the reader waited for payload after a header that crosses the limit, it would report
        // NeedMore, the input would run out and no "too big" would be recorded.
        const auto events = readAll(Role::Server, c.bytes, 100000, 1000);
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back(), c.last) << c.name;
    }
}

TEST(FrameReader, GivesBackALargeBufferBetweenMessages) {
    FrameReader reader(Role::Client, 1024);
    const std::string big(300000, 'q');
    // Both frames are loaded at once, so the small one is still unread in the large buffer when
    // that buffer is released.
    reader.preload(makeFrame(0x82, big, false) + makeFrame(0x81, "next", false));
    ReadEvent ev = reader.next();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::Message);
    EXPECT_EQ(ev.payload.size(), big.size());
    EXPECT_GE(reader.capacity(), big.size());
    // The small message that followed survives the shrink.
    reader.releaseIdleBuffer();
    // With unread bytes pending, the buffer shrinks to the size given to the constructor instead
    // of going away.
    EXPECT_EQ(reader.capacity(), 1024u);
    ev = reader.next();
    ASSERT_EQ(ev.kind, ReadEvent::Kind::Message);
    EXPECT_EQ(std::string(ev.payload.data(), ev.payload.size()), "next");
    reader.releaseIdleBuffer();
    EXPECT_EQ(reader.capacity(), 0u);  // nothing held at all
}

TEST(FrameReader, KeepsItsLargeBufferWhileMessagesStayLarge) {
    FrameReader reader(Role::Client, 4096);
    const std::string big(65536, 'q');
    // All three frames are in the buffer from the start, so the answers below change with the size
    // of the last message returned, not with new input.
    reader.preload(makeFrame(0x82, big, false) + makeFrame(0x82, big, false) + makeFrame(0x81, "small", false));
    ASSERT_EQ(reader.next().kind, ReadEvent::Kind::Message);
    // A buffer about the size of the last message is what the next one needs too.
    EXPECT_FALSE(reader.holdsLargeBuffer());
    ASSERT_EQ(reader.next().kind, ReadEvent::Kind::Message);
    EXPECT_FALSE(reader.holdsLargeBuffer());
    // Back to small messages: the large buffer is more than they need.
    ASSERT_EQ(reader.next().kind, ReadEvent::Kind::Message);
    // The last message was 5 bytes, against a buffer that had to take two of 65536.
    EXPECT_TRUE(reader.holdsLargeBuffer());
    reader.releaseIdleBuffer();
    // Nothing is left unread, so even the 4096 bytes named in the constructor are given up.
    EXPECT_EQ(reader.capacity(), 0u);
}

}  // namespace
}  // namespace cg::ws
