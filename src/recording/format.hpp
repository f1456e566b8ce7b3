#pragma once

// The recording file, version 1: what is written and how it is read back.
//
//   file    = magic(8) version(1) header message* [trailer footer]
//   record  = tag(1) time(varint) length(varint) payload(length bytes)
//   magic   = 89 43 47 52 0D 0A 1A 0A          ("\x89CGR\r\n\x1a\n")
//   footer  = trailer size(4, little-endian) 1A 45 4E 44 ("\x1aEND")
//
// Varints are unsigned LEB128 (7 bits a byte, low bits first, at most 10 bytes).
// `time` is milliseconds since the recording started. Tags:
//   0x01 header:  a JSON object (node, guest, virtualization, nodeUser, browser,
//                 peer, start, startUnixMs, host); always first, time 0
//   0x02 trailer: a JSON object (end, endUnixMs, durationMs, ended, bytes and
//                 messages each way); always last, followed by the footer
//   0x10-0x17 a relayed message: bit 0 from the browser (else from the node),
//                 bit 1 a text message (else binary), bit 2 withheld: `length`
//                 is the message's size and no payload bytes follow
// A file cut short anywhere is read up to its last whole record: records only
// ever get appended, and a reader stops where the next record does not fit.
// Zeros where a record would begin, to the end of the file, are padding (the
// writer writes whole disk blocks; file_io.hpp): the data ends there.
// The footer lets a listing find the trailer from the end without reading the
// messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cg::recording {

inline constexpr std::string_view kMagic{
    "\x89"
    "CGR\r\n\x1a\n",
    8};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::string_view kFooterMark{
    "\x1a"
    "END",
    4};
inline constexpr std::size_t kFooterSize = 8;
inline constexpr std::size_t kOpeningSize = kMagic.size() + 1;
// Longer than any message a relay passes on; a larger length means a damaged file.
inline constexpr std::uint64_t kLargestRecord = std::uint64_t{1} << 40;

enum class From : std::uint8_t { Node = 0, Browser = 1 };
enum class Kind : std::uint8_t { Binary = 0, Text = 1 };

namespace tag {
inline constexpr std::uint8_t kHeader = 0x01;
inline constexpr std::uint8_t kTrailer = 0x02;
inline constexpr std::uint8_t kMessage = 0x10;
inline constexpr std::uint8_t kFromBrowser = 0x01;
inline constexpr std::uint8_t kText = 0x02;
inline constexpr std::uint8_t kWithheld = 0x04;
}  // namespace tag

// Who and what a recording is of; never a ticket, a password or a token.
struct Header {
    std::string node;
    std::string guest;  // the VM id text
    std::string virtualization;
    std::string nodeUser;
    std::string browser;  // the browser's address as the request log shows it
    std::string peer;     // the address the connection came from (a proxy's, behind one)
    std::int64_t startUnixMs = 0;
    std::string host;  // the instance that recorded it
};

// How a recording ended; the names are those of the trailer and the metric.
enum class Ending { NodeClosed, BrowserClosed, SizeLimit, QueueFull, DiskFull, WriteError };
std::string_view endingName(Ending ending);
// What a log line says about a recording that stopped early.
std::string_view endingText(Ending ending);

struct Trailer {
    std::int64_t endUnixMs = 0;
    std::uint64_t durationMs = 0;
    std::string ended;
    std::uint64_t bytesFromBrowser = 0;
    std::uint64_t bytesFromNode = 0;
    std::uint64_t messagesFromBrowser = 0;
    std::uint64_t messagesFromNode = 0;
};

// --- writing ---

void appendVarint(std::string& out, std::uint64_t value);
// The opening and the header record.
std::string encodeOpening(const Header& header);
// The tag, time and length of a message record (the payload follows it unless
// withheld), into `out`; their length.
inline constexpr std::size_t kLongestMessageHead = 1 + 10 + 10;
std::size_t encodeMessageHead(char* out, From from, Kind kind, bool withheld, std::uint64_t timeMs,
                              std::uint64_t length);
void appendMessageHead(std::string& out, From from, Kind kind, bool withheld, std::uint64_t timeMs,
                       std::uint64_t length);
// The trailer record and the footer.
std::string encodeClosing(const Trailer& trailer);

std::string headerJson(const Header& header);
std::string trailerJson(const Trailer& trailer);
// 2025-06-01T12:00:00.123Z
std::string utcTimestamp(std::int64_t unixMs);

// --- reading ---

// One record as found in the file; `payload` points into the bytes read.
struct Record {
    std::uint8_t tag = 0;
    std::uint64_t timeMs = 0;
    std::uint64_t length = 0;
    std::string_view payload;  // empty for a withheld message

    bool isMessage() const { return (tag & 0xF8) == tag::kMessage; }
    From from() const { return (tag & tag::kFromBrowser) ? From::Browser : From::Node; }
    Kind kind() const { return (tag & tag::kText) ? Kind::Text : Kind::Binary; }
    bool withheld() const { return (tag & tag::kWithheld) != 0; }
};

// What the next step of reading found.
enum class Step {
    Record,    // a whole record
    End,       // the footer after the trailer, and nothing after it: the file is complete
    CutShort,  // the bytes end inside a record, or there are none (or only padding) after the last whole one
    Damaged,   // something that no writer writes
};

// Reads the record at `offset` of `bytes` and moves `offset` past it.
Step readRecord(std::string_view bytes, std::size_t& offset, Record& record);
// After a trailer record at `offset`: End when the footer follows and closes the file.
Step readFooter(std::string_view bytes, std::size_t offset);

// Reads a varint at `offset`; nothing when the bytes end first or it runs past 10 bytes.
std::optional<std::uint64_t> readVarint(std::string_view bytes, std::size_t& offset);

// Checks the magic and the version and reads the header record; `offset` ends
// after it. A failure says why the bytes are not a recording this reader knows.
Result<Header> readOpening(std::string_view bytes, std::size_t& offset);

Result<Header> parseHeader(std::string_view text);
Result<Trailer> parseTrailer(std::string_view text);

}  // namespace cg::recording
