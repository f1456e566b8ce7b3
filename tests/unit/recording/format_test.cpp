// The recording file: what is written reads back the same, and a file cut at
// any byte reads up to its last whole record, never more and never a crash.
#include "recording/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording/reader.hpp"
#include "support/tools.hpp"

namespace cg::recording {
namespace {

using test::bytes;

TEST(RecordingFormat, VarintsAreLeb128) {
    const struct {
        std::uint64_t value;
        std::string encoded;
    } cases[] = {
        {0, bytes({0x00})},
        {1, bytes({0x01})},
        {127, bytes({0x7F})},
        {128, bytes({0x80, 0x01})},
        {300, bytes({0xAC, 0x02})},
        {16384, bytes({0x80, 0x80, 0x01})},
        {std::uint64_t{1} << 32, bytes({0x80, 0x80, 0x80, 0x80, 0x10})},
        {~std::uint64_t{0}, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    for (const auto& c : cases) {
        std::string out;
        appendVarint(out, c.value);
        EXPECT_EQ(out, c.encoded) << c.value;
        std::size_t offset = 0;
        EXPECT_EQ(readVarint(out, offset), c.value);
        EXPECT_EQ(offset, out.size());
    }
    const std::string unreadable[] = {
        "", bytes({0x80}),                                                          // ends inside
        bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),        // beyond 64 bits
        bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),  // longer than 10 bytes
    };
    for (const auto& text : unreadable) {
        std::size_t offset = 0;
        EXPECT_FALSE(readVarint(text, offset).has_value());
        EXPECT_EQ(offset, 0u);
    }
}

Header sampleHeader() {
    return Header{"pve1", "100", "qemu", "root@pam", "203.0.113.7", "198.51.100.2", 1748779200123, "cg-1"};
}

struct Sample {
    std::string file;
    std::vector<std::size_t> recordEnds;  // where each whole record (header first) ends
};

// A recording of four messages, one of them withheld, and its trailer.
Sample sampleFile() {
    Sample s;
    s.file = encodeOpening(sampleHeader());
    s.recordEnds.push_back(s.file.size());
    auto message = [&](From from, Kind kind, bool withheld, std::uint64_t t, std::string_view payload) {
        appendMessageHead(s.file, from, kind, withheld, t, payload.size());
        if (!withheld) s.file.append(payload);
        s.recordEnds.push_back(s.file.size());
    };
    message(From::Node, Kind::Binary, false, 0, "RFB 003.008\n");
    message(From::Browser, Kind::Binary, true, 3, std::string(16, '\x5a'));
    message(From::Browser, Kind::Text, false, 1500, std::string("caf\xc3\xa9\x00!", 7));
    message(From::Node, Kind::Binary, false, 70000, std::string(300, '\x01'));
    Trailer t{1748779270456, 70333, "browser_closed", 23, 312, 2, 2};
    s.file += encodeClosing(t);
    return s;
}

TEST(RecordingFormat, WhatIsWrittenReadsBack) {
    const Sample s = sampleFile();
    std::vector<Record> messages;
    auto reading = readRecording(s.file, [&](const Record& r) { messages.push_back(r); });
    ASSERT_TRUE(reading) << reading.error();
    const Header& h = reading->header;
    EXPECT_EQ(h.node, "pve1");
    EXPECT_EQ(h.guest, "100");
    EXPECT_EQ(h.virtualization, "qemu");
    EXPECT_EQ(h.nodeUser, "root@pam");
    EXPECT_EQ(h.browser, "203.0.113.7");
    EXPECT_EQ(h.startUnixMs, 1748779200123);
    EXPECT_EQ(h.host, "cg-1");
    EXPECT_EQ(reading->headerJson,
              "{\"node\":\"pve1\",\"guest\":\"100\",\"virtualization\":\"qemu\",\"nodeUser\":\"root@pam\","
              "\"browser\":\"203.0.113.7\",\"peer\":\"198.51.100.2\",\"start\":\"2025-06-01T12:00:00.123Z\","
              "\"startUnixMs\":1748779200123,"
              "\"host\":\"cg-1\"}");

    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].from(), From::Node);
    EXPECT_EQ(messages[0].payload, "RFB 003.008\n");
    EXPECT_TRUE(messages[1].withheld());
    EXPECT_EQ(messages[1].length, 16u);
    EXPECT_EQ(messages[1].payload, "");
    EXPECT_EQ(messages[2].from(), From::Browser);
    EXPECT_EQ(messages[2].kind(), Kind::Text);
    EXPECT_EQ(messages[2].timeMs, 1500u);
    EXPECT_EQ(messages[2].payload, std::string_view("caf\xc3\xa9\x00!", 7));
    EXPECT_EQ(messages[3].timeMs, 70000u);
    EXPECT_EQ(messages[3].payload, std::string(300, '\x01'));

    ASSERT_TRUE(reading->trailer);
    EXPECT_EQ(reading->trailer->ended, "browser_closed");
    EXPECT_EQ(reading->trailer->durationMs, 70333u);
    EXPECT_EQ(reading->trailer->bytesFromNode, 312u);
    EXPECT_EQ(reading->completeness, Completeness::Complete);
    EXPECT_EQ(reading->messages[0], 2u);
    EXPECT_EQ(reading->bytes[1], 23u);
    EXPECT_EQ(reading->withheld, 1u);
}

TEST(RecordingFormat, HeaderTextsOfAnyKindStayOneJsonObject) {
    Header h = sampleHeader();
    h.node = "a \"quoted\"\nnode</script>";
    h.nodeUser = "\xff\xfe";
    auto reading = readRecording(encodeOpening(h));
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->header.node, h.node);
    EXPECT_EQ(reading->header.nodeUser, "\xef\xbf\xbd\xef\xbf\xbd");  // invalid UTF-8 as U+FFFD
    EXPECT_EQ(reading->headerJson.find('\n'), std::string::npos);
    EXPECT_EQ(reading->headerJson.find('<'), std::string::npos);
}

TEST(RecordingFormat, CutAtEveryByteReadsUpToTheLastWholeRecord) {
    const Sample s = sampleFile();
    const std::size_t headerEnd = s.recordEnds.front();
    for (std::size_t length = 0; length <= s.file.size(); ++length) {
        const std::string_view prefix = std::string_view(s.file).substr(0, length);
        std::size_t delivered = 0;
        auto reading = readRecording(prefix, [&](const Record&) { ++delivered; });
        if (length < headerEnd) {
            EXPECT_FALSE(reading) << length;  // not even the header: not a recording to read
            continue;
        }
        ASSERT_TRUE(reading) << length << ": " << reading.error();
        std::size_t whole = 0;
        std::size_t messages = 0;
        for (std::size_t i = 0; i < s.recordEnds.size(); ++i)
            if (s.recordEnds[i] <= length) {
                whole = s.recordEnds[i];
                messages = i;  // records after the header
            }
        EXPECT_EQ(delivered, messages) << length;
        if (length == s.file.size()) {
            EXPECT_EQ(reading->completeness, Completeness::Complete);
            EXPECT_TRUE(reading->trailer);
        } else {
            EXPECT_EQ(reading->completeness, Completeness::CutShort) << length;
            if (length < s.file.size() - kFooterSize) {
                EXPECT_EQ(reading->wholeBytes, whole) << length;
            }
        }
    }
}

TEST(RecordingFormat, BytesThatAreNotARecordingAreRefusedWithAReason) {
    const std::string header = encodeOpening(sampleHeader());
    std::string otherVersion = header;
    otherVersion[kMagic.size()] = 2;
    std::string notJson = std::string(kMagic) + char{kVersion};
    notJson += bytes({tag::kHeader, 0, 3}) + "abc";
    std::string messageFirst = std::string(kMagic) + char{kVersion} + bytes({tag::kMessage, 0, 0});
    const struct {
        std::string name;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"empty", "", "no recording signature"},
        {"text", "hello, world\n", "no recording signature"},
        {"PNG", bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}), "no recording signature"},
        {"magic only", std::string(kMagic), "cut short before its header"},
        {"another version", otherVersion, "format version 2"},
        {"header not JSON", notJson, "the header is not a JSON object"},
        {"message before the header", messageFirst, "no header record"},
        {"header cut short", header.substr(0, header.size() - 1), "cut short inside its header"},
    };
    for (const auto& c : cases) {
        auto reading = readRecording(c.bytes);
        ASSERT_FALSE(reading) << c.name;
        EXPECT_NE(reading.error().find(c.reason), std::string::npos) << c.name << ": " << reading.error();
    }
}

TEST(RecordingFormat, ADamagedRecordStopsTheReadingThere) {
    Sample s = sampleFile();
    const std::size_t second = s.recordEnds[1];  // the second message begins here
    const struct {
        std::string name;
        std::string bytes;
        std::size_t messages;
    } cases[] = {
        {"unknown tag", s.file.substr(0, second) + "\x7f" + s.file.substr(second + 1), 1},
        {"second header", s.file.substr(0, second) + encodeOpening(sampleHeader()).substr(kOpeningSize), 1},
        {"zeros, then bytes again", s.file.substr(0, second) + std::string(64, '\0') + "x", 1},
        {"bytes after the footer", s.file + "x", 4},
    };
    for (const auto& c : cases) {
        std::size_t delivered = 0;
        auto reading = readRecording(c.bytes, [&](const Record&) { ++delivered; });
        ASSERT_TRUE(reading) << c.name;
        EXPECT_EQ(reading->completeness, Completeness::Damaged) << c.name;
        EXPECT_EQ(delivered, c.messages) << c.name;
    }
}

// The writer writes whole disk blocks: zeros after the last record, to the end
// of the file, are where the data ends, as a file cut short there.
TEST(RecordingFormat, ZerosToTheEndAreTheEndOfTheData) {
    const Sample s = sampleFile();
    const std::size_t third = s.recordEnds[2];
    for (std::size_t zeros : {std::size_t{1}, std::size_t{100}, 4096 - third % 4096}) {
        std::size_t delivered = 0;
        auto reading =
            readRecording(s.file.substr(0, third) + std::string(zeros, '\0'), [&](const Record&) { ++delivered; });
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->completeness, Completeness::CutShort) << zeros;
        EXPECT_EQ(reading->wholeBytes, third) << zeros;
        EXPECT_EQ(delivered, 2u) << zeros;
    }
}

TEST(RecordingFormat, TimestampsAreUtcWithMilliseconds) {
    EXPECT_EQ(utcTimestamp(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(utcTimestamp(1748779200123), "2025-06-01T12:00:00.123Z");
    EXPECT_EQ(utcTimestamp(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace cg::recording
