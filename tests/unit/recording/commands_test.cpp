// consolegatectl recording dump / info on files as an operator meets them:
// complete, cut short, and not recordings at all.
#include "recording/commands.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recording/format.hpp"
#include "support/tools.hpp"

namespace cg::recording {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome command(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    const int status = recordingCommand(args, out, err);
    return {status, out.str(), err.str()};
}

std::string sampleRecording() {
    std::string file =
        encodeOpening(Header{"pve1", "100", "qemu", "root@pam", "127.0.0.1", "127.0.0.1", 1748779200123, "cg-1"});
    appendMessageHead(file, From::Node, Kind::Binary, false, 0, 12);
    file += "RFB 003.008\n";
    appendMessageHead(file, From::Browser, Kind::Binary, true, 2, 12);
    appendMessageHead(file, From::Browser, Kind::Binary, false, 1234, 8);
    file += std::string("\x04\x01\0\0\0\0\0a", 8);
    appendMessageHead(file, From::Node, Kind::Text, false, 2000, 2);
    file += "hi";
    file += encodeClosing(Trailer{1748779202623, 2500, "browser_closed", 20, 14, 2, 2});
    return file;
}

const char* kHeaderLine =
    "{\"node\":\"pve1\",\"guest\":\"100\",\"virtualization\":\"qemu\",\"nodeUser\":\"root@pam\",\"browser\":"
    "\"127.0.0.1\",\"peer\":\"127.0.0.1\",\"start\":\"2025-06-01T12:00:00.123Z\",\"startUnixMs\":1748779200123,"
    "\"host\":\"cg-1\"}\n";
const char* kMessageLines =
    "{\"t\":0,\"from\":\"node\",\"type\":\"binary\",\"data\":\"UkZCIDAwMy4wMDgK\"}\n"
    "{\"t\":2,\"from\":\"browser\",\"type\":\"binary\",\"data\":\"\",\"withheld\":true,\"size\":12}\n"
    "{\"t\":1234,\"from\":\"browser\",\"type\":\"binary\",\"data\":\"BAEAAAAAAGE=\"}\n"
    "{\"t\":2000,\"from\":\"node\",\"type\":\"text\",\"data\":\"aGk=\"}\n";
const char* kTrailerLine =
    "{\"end\":\"2025-06-01T12:00:02.623Z\",\"endUnixMs\":1748779202623,\"durationMs\":2500,\"ended\":"
    "\"browser_closed\",\"bytesFromBrowser\":20,\"bytesFromNode\":14,\"messagesFromBrowser\":2,"
    "\"messagesFromNode\":2}\n";

struct CommandTest : ::testing::Test {
    test::ScratchDir scratch;
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = scratch.file(name);
        test::writeFile(path, content);
        return path;
    }
};

TEST_F(CommandTest, DumpPrintsHeaderMessagesAndTrailerAsJsonLines) {
    const auto path = file("whole.cgrec", sampleRecording());
    const Outcome r = command({"dump", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kHeaderLine) + kMessageLines + kTrailerLine);
    EXPECT_EQ(r.err, "");
}

TEST_F(CommandTest, InfoSaysWhoWhenHowLongHowMuchAndWhetherComplete) {
    const auto path = file("whole.cgrec", sampleRecording());
    const Outcome r = command({"info", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "file: " + path +
                         "\nformat: consolegate recording, version 1\n"
                         "node: pve1\nguest: 100 (qemu)\nnode user: root@pam\nbrowser: 127.0.0.1\nrecorded by: cg-1\n"
                         "start: 2025-06-01T12:00:00.123Z\nend: 2025-06-01T12:00:02.623Z\nduration: 2.500 s\n"
                         "messages from the node: 2 (14 bytes)\n"
                         "messages from the browser: 2 (20 bytes; 1 of the VNC handshake withheld)\n"
                         "ended: browser_closed\ncomplete: yes\n");
}

TEST_F(CommandTest, ARecordingCutShortIsReadUpToItsLastWholeRecord) {
    const std::string whole = sampleRecording();
    // Cut inside the last message ("hi"): three messages remain.
    const std::string cut = whole.substr(0, whole.find("hi") + 1);
    const auto path = file("cut.cgrec", cut);
    const Outcome dump = command({"dump", path});
    EXPECT_EQ(dump.status, 0);
    const std::string lines = kMessageLines;
    EXPECT_EQ(dump.out, kHeaderLine + lines.substr(0, lines.rfind("{\"t\":2000")));
    EXPECT_NE(dump.err.find("cut short after byte " + std::to_string(whole.find("hi") - 4)), std::string::npos)
        << dump.err;

    const Outcome info = command({"info", path});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("duration: 1.234 s (up to the last whole record)\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("complete: no, cut short after byte"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("ended:"), std::string::npos);
}

TEST_F(CommandTest, AFileThatIsNotARecordingExitsOneWithAClearLine) {
    const struct {
        std::string name;
        std::string path;
        std::string says;
    } cases[] = {
        {"text", file("notes.txt", "just some notes\n"), "not a consolegate recording"},
        {"empty", file("empty.cgrec", ""), "not a consolegate recording"},
        {"newer format", file("v9.cgrec", std::string(kMagic) + "\x09"), "format version 9"},
        {"missing", scratch.file("missing.cgrec"), "No such file or directory"},
        {"a directory", scratch.file(""), "not a regular file"},
    };
    for (const auto& c : cases)
        for (const char* verb : {"dump", "info"}) {
            const Outcome r = command({verb, c.path});
            EXPECT_EQ(r.status, 1) << c.name << " " << verb;
            EXPECT_EQ(r.out, "") << c.name << " " << verb;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << " " << verb << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
}

TEST_F(CommandTest, AWrongCommandLineShowsTheUsage) {
    const std::vector<std::vector<std::string_view>> lines = {{}, {"dump"}, {"play", "x"}, {"info", "a", "b"}};
    for (const auto& args : lines) {
        const Outcome r = command(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: consolegatectl recording dump FILE"), std::string::npos);
    }
}

}  // namespace
}  // namespace cg::recording
