#include "recording/format.hpp"

#include <cmath>
#include <ctime>
#include <map>

#include "json/json_record.hpp"
#include "settings/names.hpp"

namespace cg::recording {

std::string_view endingName(Ending ending) {
    switch (ending) {
        case Ending::NodeClosed:
            return "node_closed";
        case Ending::BrowserClosed:
            return "browser_closed";
        case Ending::SizeLimit:
            return "size_limit";
        case Ending::QueueFull:
            return "queue_full";
        case Ending::DiskFull:
            return "disk_full";
        case Ending::WriteError:
            return "write_error";
    }
    return "unknown";
}

std::string_view endingText(Ending ending) {
    switch (ending) {
        case Ending::NodeClosed:
            return "the node closed the console";
        case Ending::BrowserClosed:
            return "the browser closed the console";
        case Ending::SizeLimit: {
            static const std::string kSizeLimit = std::string("it reached ") + settings::names::kRecordingMaxBytes;
            return kSizeLimit;
        }
        case Ending::QueueFull:
            return "the disk does not keep up (queue full)";
        case Ending::DiskFull:
            return "the disk is full";
        case Ending::WriteError:
            return "writing failed";
    }
    return "unknown";
}

void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

namespace {

void appendRecord(std::string& out, std::uint8_t tagByte, std::uint64_t timeMs, std::string_view payload) {
    out.push_back(static_cast<char>(tagByte));
    appendVarint(out, timeMs);
    appendVarint(out, payload.size());
    out.append(payload);
}

void appendMember(std::string& out, std::string_view key, std::string_view text) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    json::appendString(out, text);
}

void appendMember(std::string& out, std::string_view key, std::int64_t number) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    out += std::to_string(number);
}

void appendUnsignedMember(std::string& out, std::string_view key, std::uint64_t number) {
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":";
    out += std::to_string(number);
}

// The members of a JSON object by key: texts as decoded, numbers as doubles.
struct Members {
    std::map<std::string, std::string> texts;
    std::map<std::string, double> numbers;

    std::string text(const std::string& key) const {
        auto it = texts.find(key);
        return it == texts.end() ? std::string() : it->second;
    }
    double number(const std::string& key) const {
        auto it = numbers.find(key);
        return it == numbers.end() ? 0 : it->second;
    }
};

Result<Members> objectMembers(std::string_view text, std::string_view what) {
    auto parsed = json::parse(text);
    if (!parsed || parsed->kind() != json::Kind::Object)
        return Result<Members>::fail(ErrorKind::Invalid, std::string(what) + " is not a JSON object");
    Members members;
    for (const auto& member : parsed->members()) {
        if (member.value.kind() == json::Kind::String) members.texts[member.key] = member.value.text();
        if (auto n = member.value.number()) members.numbers[member.key] = *n;
    }
    return members;
}

std::uint64_t wholeNumber(double value) {
    return value > 0 && std::isfinite(value) ? static_cast<std::uint64_t>(value) : 0;
}

}  // namespace

std::string utcTimestamp(std::int64_t unixMs) {
    const std::time_t seconds = static_cast<std::time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    const int millis = static_cast<int>(unixMs - static_cast<std::int64_t>(seconds) * 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

std::string headerJson(const Header& h) {
    std::string out = "{";
    appendMember(out, "node", h.node);
    appendMember(out, "guest", h.guest);
    appendMember(out, "virtualization", h.virtualization);
    appendMember(out, "nodeUser", h.nodeUser);
    appendMember(out, "browser", h.browser);
    appendMember(out, "peer", h.peer);
    appendMember(out, "start", utcTimestamp(h.startUnixMs));
    appendMember(out, "startUnixMs", h.startUnixMs);
    appendMember(out, "host", h.host);
    out += "}";
    return out;
}

std::string trailerJson(const Trailer& t) {
    std::string out = "{";
    appendMember(out, "end", utcTimestamp(t.endUnixMs));
    appendMember(out, "endUnixMs", t.endUnixMs);
    appendUnsignedMember(out, "durationMs", t.durationMs);
    appendMember(out, "ended", t.ended);
    appendUnsignedMember(out, "bytesFromBrowser", t.bytesFromBrowser);
    appendUnsignedMember(out, "bytesFromNode", t.bytesFromNode);
    appendUnsignedMember(out, "messagesFromBrowser", t.messagesFromBrowser);
    appendUnsignedMember(out, "messagesFromNode", t.messagesFromNode);
    out += "}";
    return out;
}

std::string encodeOpening(const Header& header) {
    std::string out(kMagic);
    out.push_back(static_cast<char>(kVersion));
    appendRecord(out, tag::kHeader, 0, headerJson(header));
    return out;
}

namespace {

std::size_t putVarint(char* out, std::uint64_t value) {
    std::size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<char>(value);
    return n;
}

}  // namespace

std::size_t encodeMessageHead(char* out, From from, Kind kind, bool withheld, std::uint64_t timeMs,
                              std::uint64_t length) {
    std::uint8_t t = tag::kMessage;
    if (from == From::Browser) t |= tag::kFromBrowser;
    if (kind == Kind::Text) t |= tag::kText;
    if (withheld) t |= tag::kWithheld;
    out[0] = static_cast<char>(t);
    std::size_t n = 1 + putVarint(out + 1, timeMs);
    return n + putVarint(out + n, length);
}

void appendMessageHead(std::string& out, From from, Kind kind, bool withheld, std::uint64_t timeMs,
                       std::uint64_t length) {
    char head[kLongestMessageHead];
    out.append(head, encodeMessageHead(head, from, kind, withheld, timeMs, length));
}

std::string encodeClosing(const Trailer& trailer) {
    std::string out;
    appendRecord(out, tag::kTrailer, trailer.durationMs, trailerJson(trailer));
    const auto size = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    out.append(kFooterMark);
    return out;
}

std::optional<std::uint64_t> readVarint(std::string_view bytes, std::size_t& offset) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (offset + i >= bytes.size()) return std::nullopt;
        const auto b = static_cast<std::uint8_t>(bytes[offset + i]);
        if (i == 9 && b > 1) return std::nullopt;  // beyond 64 bits
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            offset += i + 1;
            return value;
        }
    }
    return std::nullopt;
}

namespace {

bool knownTag(std::uint8_t t) { return t == tag::kHeader || t == tag::kTrailer || (t & 0xF8) == tag::kMessage; }

// A varint that cannot be read: cut short when the bytes end inside it, damaged otherwise.
Step varintFailure(std::string_view bytes, std::size_t offset) {
    for (std::size_t i = offset; i < bytes.size() && i < offset + 10; ++i)
        if ((static_cast<std::uint8_t>(bytes[i]) & 0x80) == 0) return Step::Damaged;
    return bytes.size() - offset < 10 ? Step::CutShort : Step::Damaged;
}

}  // namespace

Step readRecord(std::string_view bytes, std::size_t& offset, Record& record) {
    if (offset >= bytes.size()) return Step::CutShort;
    std::size_t at = offset;
    const auto t = static_cast<std::uint8_t>(bytes[at++]);
    if (t == 0 && bytes.find_first_not_of('\0', offset) == std::string_view::npos) return Step::CutShort;  // padding
    if (!knownTag(t)) return Step::Damaged;
    const auto time = readVarint(bytes, at);
    if (!time) return varintFailure(bytes, at);
    const auto length = readVarint(bytes, at);
    if (!length) return varintFailure(bytes, at);
    if (*length > kLargestRecord) return Step::Damaged;
    record.tag = t;
    record.timeMs = *time;
    record.length = *length;
    record.payload = {};
    if (!record.withheld() || !record.isMessage()) {
        if (bytes.size() - at < *length) return Step::CutShort;
        record.payload = bytes.substr(at, *length);
        at += *length;
    }
    offset = at;
    return Step::Record;
}

Step readFooter(std::string_view bytes, std::size_t offset) {
    if (bytes.size() - offset < kFooterSize) return Step::CutShort;
    if (bytes.substr(offset + 4, kFooterMark.size()) != kFooterMark) return Step::Damaged;
    return bytes.size() == offset + kFooterSize ? Step::End : Step::Damaged;
}

Result<Header> readOpening(std::string_view bytes, std::size_t& offset) {
    const std::size_t have = std::min(bytes.size(), kMagic.size());
    if (bytes.substr(0, have) != kMagic.substr(0, have) || have == 0)
        return Result<Header>::fail(ErrorKind::Invalid, "not a consolegate recording (no recording signature)");
    if (bytes.size() < kOpeningSize)
        return Result<Header>::fail(ErrorKind::Invalid, "not a consolegate recording (cut short before its header)");
    const auto version = static_cast<std::uint8_t>(bytes[kMagic.size()]);
    if (version != kVersion)
        return Result<Header>::fail(ErrorKind::Invalid, "a consolegate recording of format version " +
                                                            std::to_string(version) + ", this reader knows version " +
                                                            std::to_string(kVersion));
    std::size_t at = kOpeningSize;
    Record record;
    const Step step = readRecord(bytes, at, record);
    if (step == Step::CutShort)
        return Result<Header>::fail(ErrorKind::Invalid, "not a consolegate recording (cut short inside its header)");
    if (step != Step::Record || record.tag != tag::kHeader)
        return Result<Header>::fail(ErrorKind::Invalid, "not a consolegate recording (no header record)");
    auto header = parseHeader(record.payload);
    if (!header) return header;
    offset = at;
    return header;
}

Result<Header> parseHeader(std::string_view text) {
    auto members = objectMembers(text, "the header");
    if (!members) return members.failure();
    const Members& m = members.value();
    Header h;
    h.node = m.text("node");
    h.guest = m.text("guest");
    h.virtualization = m.text("virtualization");
    h.nodeUser = m.text("nodeUser");
    h.browser = m.text("browser");
    h.peer = m.text("peer");
    h.startUnixMs = static_cast<std::int64_t>(m.number("startUnixMs"));
    h.host = m.text("host");
    return h;
}

Result<Trailer> parseTrailer(std::string_view text) {
    auto members = objectMembers(text, "the trailer");
    if (!members) return members.failure();
    const Members& m = members.value();
    Trailer t;
    t.endUnixMs = static_cast<std::int64_t>(m.number("endUnixMs"));
    t.durationMs = wholeNumber(m.number("durationMs"));
    t.ended = m.text("ended");
    t.bytesFromBrowser = wholeNumber(m.number("bytesFromBrowser"));
    t.bytesFromNode = wholeNumber(m.number("bytesFromNode"));
    t.messagesFromBrowser = wholeNumber(m.number("messagesFromBrowser"));
    t.messagesFromNode = wholeNumber(m.number("messagesFromNode"));
    return t;
}

}  // namespace cg::recording
