#include "recording/commands.hpp"

#include <string>

#include "common/base64.hpp"
#include "recording/reader.hpp"

namespace cg::recording {
namespace {

constexpr std::string_view kUsage = "usage: consolegatectl recording dump FILE | consolegatectl recording info FILE";

std::string_view fromName(From from) { return from == From::Browser ? "browser" : "node"; }

void writeMessageLine(std::ostream& out, const Record& record) {
    std::string line = "{\"t\":" + std::to_string(record.timeMs) + ",\"from\":\"";
    line += fromName(record.from());
    line += "\",\"type\":\"";
    line += record.kind() == Kind::Text ? "text" : "binary";
    line += "\",\"data\":\"";
    line += base64Encode(record.payload);
    line += '"';
    // The browser's part of the VNC handshake is kept out of recordings: its
    // size is all there is.
    if (record.withheld()) line += ",\"withheld\":true,\"size\":" + std::to_string(record.length);
    line += "}\n";
    out << line;
}

// The line on `err` for a recording that does not end with its trailer.
void reportIncomplete(std::ostream& err, std::string_view file, const Reading& reading) {
    if (reading.completeness == Completeness::Damaged)
        err << file << ": damaged after byte " << reading.wholeBytes
            << "; read up to the last whole record before it\n";
    else if (reading.completeness == Completeness::CutShort)
        err << file << ": cut short after byte " << reading.wholeBytes
            << " (no trailer): read up to the last whole record\n";
}

int dump(std::string_view file, std::ostream& out, std::ostream& err) {
    auto mapped = MappedFile::open(std::string(file));
    if (!mapped) {
        err << mapped.error() << "\n";
        return 1;
    }
    const std::string_view bytes = mapped->bytes();
    std::size_t offset = 0;
    if (auto opening = readOpening(bytes, offset); !opening) {
        err << file << ": " << opening.error() << "\n";
        return 1;
    }
    // The header line goes first, before the messages the reading hands over:
    // the opening alone is read for it.
    out << readRecording(bytes.substr(0, offset))->headerJson << "\n";
    auto reading = readRecording(bytes, [&](const Record& record) { writeMessageLine(out, record); });
    if (reading->trailer) out << reading->trailerJson << "\n";
    reportIncomplete(err, file, reading.value());
    return 0;
}

std::string seconds(std::uint64_t ms) {
    std::string text = std::to_string(ms / 1000) + ".";
    const std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    return text + fraction + " s";
}

int info(std::string_view file, std::ostream& out, std::ostream& err) {
    auto mapped = MappedFile::open(std::string(file));
    if (!mapped) {
        err << mapped.error() << "\n";
        return 1;
    }
    auto reading = readRecording(mapped->bytes());
    if (!reading) {
        err << file << ": " << reading.error() << "\n";
        return 1;
    }
    const Reading& r = reading.value();
    const Header& h = r.header;
    out << "file: " << file << "\n";
    out << "format: consolegate recording, version " << int{kVersion} << "\n";
    out << "node: " << h.node << "\n";
    out << "guest: " << h.guest << " (" << h.virtualization << ")\n";
    out << "node user: " << h.nodeUser << "\n";
    out << "browser: " << h.browser << "\n";
    out << "recorded by: " << h.host << "\n";
    out << "start: " << utcTimestamp(h.startUnixMs) << "\n";
    const std::uint64_t durationMs = r.trailer ? r.trailer->durationMs : r.lastTimeMs;
    if (r.trailer) out << "end: " << utcTimestamp(r.trailer->endUnixMs) << "\n";
    out << "duration: " << seconds(durationMs) << (r.trailer ? "" : " (up to the last whole record)") << "\n";
    out << "messages from the node: " << r.messages[0] << " (" << r.bytes[0] << " bytes)\n";
    out << "messages from the browser: " << r.messages[1] << " (" << r.bytes[1] << " bytes";
    if (r.withheld > 0) out << "; " << r.withheld << " of the VNC handshake withheld";
    out << ")\n";
    if (r.trailer) out << "ended: " << r.trailer->ended << "\n";
    switch (r.completeness) {
        case Completeness::Complete:
            out << "complete: yes\n";
            break;
        case Completeness::CutShort:
            out << "complete: no, cut short after byte " << r.wholeBytes << " of " << mapped->bytes().size()
                << " (the last whole record)\n";
            break;
        case Completeness::Damaged:
            out << "complete: no, damaged after byte " << r.wholeBytes << " of " << mapped->bytes().size() << "\n";
            break;
    }
    return 0;
}

}  // namespace

int recordingCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.size() != 2 || (args[0] != "dump" && args[0] != "info")) {
        err << kUsage << "\n";
        return 2;
    }
    return args[0] == "dump" ? dump(args[1], out, err) : info(args[1], out, err);
}

}  // namespace cg::recording
