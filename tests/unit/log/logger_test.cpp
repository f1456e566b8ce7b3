/*
 * Compares finished log lines with exact text in the plain, coloured and JSON forms, then checks
 * what the shared logger really writes to standard output. The formatting tests build an Entry
 * with a fixed instant and call the format functions directly, so the time zone is the one outside
 * setting they must pin. The shared logger tests call Init, redirect descriptor 1, log from one or
 * many threads and split the collected text into lines. Time zone, output format and descriptor 1
 * belong to the whole process, so a test that changes one sets it again before it ends.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "log/json_text.hpp"
#include "support/captured.hpp"

namespace {

using namespace std::chrono;
using cg::log::Entry;
using cg::log::Level;

// 2025-06-01T12:00:00Z
const system_clock::time_point kNoon = system_clock::from_time_t(1748779200);

// Tests that print a time share this fixture because TZ is process-wide. The zone is set to UTC
// after each one, whatever zone the test chose, even when an assertion ended it early.
class InZone : public testing::Test {
protected:
    // Changing the environment alone is not enough: tzset() makes the C library read TZ again, so
    // the next local time conversion uses the new zone.
    void use(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    void TearDown() override { use("UTC0"); }
};

TEST_F(InZone, Rfc3339UsesZOrTheOffset) {
    use("UTC0");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T12:00:00Z");
    // POSIX writes these offsets with the sign reversed: "-02:00" lies two hours east of UTC, so
    // 12:00 is shown as 14:00+02:00.
    use("XXX-02:00");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T14:00:00+02:00");
    // The opposite case, with half an hour in it: west of UTC by 5:30, so 12:00 becomes 06:30 and
    // the printed offset is negative.
    use("YYY+05:30");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T06:30:00-05:30");
}

TEST_F(InZone, PlainLineHasTimeLevelMessageAndSortedFields) {
    use("UTC0");
    // The time is quoted because of its colons and the message because of its blanks, while the
    // level needs no quotes.
    Entry e{kNoon, Level::Info, "Start listening on port 8080", {}};
    EXPECT_EQ(cg::log::formatLine(e, false),
              "time=\"2025-06-01T12:00:00Z\" level=info msg=\"Start listening on port 8080\"\n");

    // An empty message leaves out msg= altogether, but an empty field stays as a bare "alpha=".
    // The fields are given out of order to show that the output is sorted by key.
    Entry withFields{kNoon, Level::Warning, "", {{"zeta", 1}, {"alpha", ""}, {"mid", "a b"}}};
    EXPECT_EQ(cg::log::formatLine(withFields, false),
              "time=\"2025-06-01T12:00:00Z\" level=warning alpha= mid=\"a b\" zeta=1\n");
}

TEST_F(InZone, PlainLineQuotesMessagesWithQuotesAndLineFeeds) {
    use("UTC0");
    // The plain form keeps the message's own line feed as an escape inside the quotes, so the only
    // real line feed is the one that ends the entry.
    Entry e{kNoon, Level::Error, "Error #01: write: broken pipe\n", {}};
    EXPECT_EQ(cg::log::formatLine(e, false),
              "time=\"2025-06-01T12:00:00Z\" level=error msg=\"Error #01: write: broken pipe\\n\"\n");
    Entry bare{kNoon, Level::Info, "OK", {}};
    EXPECT_EQ(cg::log::formatLine(bare, false), "time=\"2025-06-01T12:00:00Z\" level=info msg=OK\n");
}

TEST_F(InZone, ColouredLinePadsTheMessageAndColoursKeys) {
    use("UTC0");
    // The message has 28 characters and is padded to 44; one more blank follows the padding even
    // when there are no fields, which makes 17 blanks.
    Entry e{kNoon, Level::Info, "Start listening on port 8080", {}};
    EXPECT_EQ(cg::log::formatLine(e, true), "\x1b[36mINFO\x1b[0m[2025-06-01T12:00:00Z] Start listening on port 8080" +
                                                std::string(44 - 28 + 1, ' ') + "\n");

    // The coloured form drops the message's final line feed. "x" then gets 43 blanks of padding
    // and one separator, and each field brings a blank of its own. Keys take the colour of the
    // level, here 33 for a warning.
    Entry f{kNoon, Level::Warning, "x\n", {{"path", "/a b"}, {"code", 404}}};
    EXPECT_EQ(cg::log::formatLine(f, true), "\x1b[33mWARN\x1b[0m[2025-06-01T12:00:00Z] x" + std::string(44, ' ') +
                                                " \x1b[33mcode\x1b[0m=404 \x1b[33mpath\x1b[0m=\"/a b\"\n");

    // Padding counts characters, not bytes.
    Entry wide{kNoon, Level::Error, "\xc3\xa9", {}};
    // The letter takes two bytes but counts as one character, so 43 blanks of padding follow and
    // then the separator. Counting bytes would give 42.
    EXPECT_EQ(cg::log::formatLine(wide, true),
              "\x1b[31mERRO\x1b[0m[2025-06-01T12:00:00Z] \xc3\xa9" + std::string(43, ' ') + " \n");
}

TEST_F(InZone, ColouredLineShowsControlCharactersOfTheMessageEscaped) {
    use("UTC0");
    // What a client puts in a path or a User-Agent reaches the access message.
    const std::string forged =
        "GET /a\nFORGED \x1b]0;owned\x07 \x1b[31m \xc2\x9b"
        "2J \x7f";
    // With its escapes the text is longer than 44 characters, so no padding is added and just two
    // blanks stand before the field. The input literal is split after \x9b because a hex escape
    // would otherwise swallow the digit 2 that follows.
    const std::string shown = "GET /a\\nFORGED \\x1b]0;owned\\a \\x1b[31m \\u009b2J \\x7f";
    Entry e{kNoon, Level::Warning, forged + "\n", {{"userAgent", "ua\x1b[31m"}}};
    EXPECT_EQ(cg::log::formatLine(e, true),
              "\x1b[33mWARN\x1b[0m[2025-06-01T12:00:00Z] " + shown + "  \x1b[33muserAgent\x1b[0m=\"ua\\x1b[31m\"\n");
    // Padding counts what is shown: these 9 characters show as 13.
    Entry shortOne{kNoon, Level::Info, "GET /a\nb\x1b", {}};
    EXPECT_EQ(cg::log::formatLine(shortOne, true),
              "\x1b[36mINFO\x1b[0m[2025-06-01T12:00:00Z] GET /a\\nb\\x1b" + std::string(44 - 13 + 1, ' ') + "\n");
    // The plain form quotes the message as before.
    EXPECT_EQ(cg::log::formatLine(e, false),
              "time=\"2025-06-01T12:00:00Z\" level=warning msg=\"" + shown + "\\n\" userAgent=\"ua\\x1b[31m\"\n");
}

TEST_F(InZone, JsonLineHasTimeLevelMessageAndTypedFields) {
    // JSON times use the local zone too, so a zone other than UTC shows the offset in the output.
    use("XXX-02:00");
    // Numbers and booleans must come out without quotes, and the empty referer must stay as "".
    // The fields follow time, level and msg, sorted by key rather than in the order given here.
    Entry e{kNoon,
            Level::Warning,
            "1.2.3.4 - h \"GET /a\" 404",
            {{"statusCode", 404}, {"path", "/a"}, {"latency", 1.5}, {"referer", ""}, {"tls", true}}};
    EXPECT_EQ(
        cg::log::formatJsonLine(e),
        "{\"time\":\"2025-06-01T14:00:00+02:00\",\"level\":\"warning\",\"msg\":\"1.2.3.4 - h \\\"GET /a\\\" 404\","
        "\"latency\":1.5,\"path\":\"/a\",\"referer\":\"\",\"statusCode\":404,\"tls\":true}\n");

    // msg is there when empty; fields cannot hide the event's own keys; what is
    // not a JSON number is a string.
    Entry odd{kNoon,
              Level::Error,
              "",
              {{"msg", "m"},
               {"level", 1},
               {"big", std::numeric_limits<double>::infinity()},
               {"err", cg::log::Value::error("x")}}};
    // The prefix changes only the key: the field level keeps its type and is still the number 1.
    // Infinity has no JSON number form, so it is written as the string "+Inf".
    EXPECT_EQ(cg::log::formatJsonLine(odd),
              "{\"time\":\"2025-06-01T14:00:00+02:00\",\"level\":\"error\",\"msg\":\"\",\"big\":\"+Inf\","
              "\"err\":\"x\",\"fields.level\":1,\"fields.msg\":\"m\"}\n");
}

TEST(JsonText, StringsStayOneSafeLine) {
    // The row with a NUL passes its length, 7, because a string built from the bare literal would
    // end at the first byte. U+2028 is escaped since some readers take it for a line break, while
    // printable non-ASCII text passes through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"plain /ready", "\"plain /ready\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"a\nb\r\t\b\f", "\"a\\nb\\r\\t\\b\\f\""},
        {std::string("\0\x1b[31m\x07", 7), "\"\\u0000\\u001b[31m\\u0007\""},
        {"\x7f\xc2\x9b\xe2\x80\xa8", "\"\\u007f\\u009b\\u2028\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},  // JSON text is UTF-8: U+FFFD
    };
    for (const auto& [in, out] : cases) {
        std::string written;
        cg::log::appendJsonString(written, in);
        EXPECT_EQ(written, out) << in;
    }
    // These must be accepted because they can stand in JSON without quotes, exponents with a plus
    // sign or leading zeros included.
    for (const char* n : {"0", "-1", "404", "1.5", "1e+06", "1.234567e-05", "0.25"})
        EXPECT_TRUE(cg::log::isJsonNumber(n)) << n;
    // JSON is stricter than C number parsing: no leading plus or zero, and digits on both sides of
    // the point. The last entry shows that the whole text must match, a trailing blank included.
    for (const char* n : {"", "-", "+1", "01", "1.", ".5", "1e", "NaN", "+Inf", "-Inf", "1 "})
        EXPECT_FALSE(cg::log::isJsonNumber(n)) << n;
}

TEST(SharedLogger, JsonLinesForLogAndBareLines) {
    cg::log::Init();
    cg::test::Captured out(STDOUT_FILENO);
    cg::log::setFormat(cg::log::Format::Json);
    // The arguments are joined with nothing between them, so the text pieces carry their own
    // blanks.
    cg::log::info("Starting VNC Proxy for ", 100, " on ", "pve1");
    cg::log::printLine("token is expired");
    // The format is shared by the whole process. Going back to Text lets the next call show the
    // bare form, and keeps JSON from leaking into later tests.
    cg::log::setFormat(cg::log::Format::Text);
    cg::log::printLine("token is expired");

    std::istringstream lines(out.text());
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    // These lines carry the real clock time, so the test matches the start and the part after the
    // time but not the time itself.
    EXPECT_EQ(first.rfind("{\"time\":\"", 0), 0u) << first;
    EXPECT_NE(first.find("\",\"level\":\"info\",\"msg\":\"Starting VNC Proxy for 100 on pve1\"}"), std::string::npos)
        << first;
    // A line from printLine has no level of its own; in JSON it is written as info.
    EXPECT_NE(second.find("\",\"level\":\"info\",\"msg\":\"token is expired\"}"), std::string::npos) << second;
    EXPECT_EQ(third, "token is expired");  // the default: bare
}

TEST(LevelTable, NamesAndThreshold) {
    struct Row {
        Level level;
        const char* plain;
        const char* coloured;
        bool enabled;
    };
    // The coloured names are the first four letters in capitals, so "warning" becomes WARN. The
    // last column expects the threshold that holds after Init: info and more severe levels pass,
    // debug and trace do not.
    const Row rows[] = {
        {Level::Panic, "panic", "\x1b[31mPANI", true},  {Level::Fatal, "fatal", "\x1b[31mFATA", true},
        {Level::Error, "error", "\x1b[31mERRO", true},  {Level::Warning, "warning", "\x1b[33mWARN", true},
        {Level::Info, "info", "\x1b[36mINFO", true},    {Level::Debug, "debug", "\x1b[37mDEBU", false},
        {Level::Trace, "trace", "\x1b[37mTRAC", false},
    };
    cg::log::Init();
    for (const auto& r : rows) {
        Entry e{kNoon, r.level, "m", {}};
        // The blank after the name makes the match exact, so a longer name that merely begins the
        // same way would fail.
        EXPECT_NE(cg::log::formatLine(e, false).find(std::string(" level=") + r.plain + " "), std::string::npos);
        // rfind with position 0 tests just the start of the line, which is where the colour and
        // the short name must stand.
        EXPECT_EQ(cg::log::formatLine(e, true).rfind(r.coloured, 0), 0u);
        EXPECT_EQ(cg::log::enabled(r.level), r.enabled);
    }
}

TEST(SharedLogger, ConcurrentLinesNeverInterleave) {
    cg::log::Init();
    cg::test::Captured out(STDOUT_FILENO);
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The run of 100 letters reaches the closing quote of msg, so a line broken by another
            // thread would lose its start or its end and fail a check below.
            for (int i = 0; i < kLines; ++i) cg::log::info("thread ", t, " line ", i, std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    // Debug lies below the threshold, so this must add nothing; if it were written, the count
    // below would be 1601 instead of 1600.
    cg::log::write(Level::Debug, "below the threshold: never written");

    std::istringstream lines(out.text());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ++count;
        EXPECT_EQ(line.rfind("time=\"", 0), 0u) << line;
        EXPECT_NE(line.find(std::string(100, 'x') + "\""), std::string::npos) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// The same through a pipe (what a service manager or a shell gives the log),
// with lines past PIPE_BUF among short ones: no line is cut by another.
TEST(SharedLogger, LinesThroughAPipeStayWholeLongOnesToo) {
    cg::log::Init();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::fflush(stdout);  // what the test framework printed stays out of the pipe
    // The duplicate keeps the real standard output for later. Once ends[1] is closed, descriptor 1
    // is the one write end left in this process, which is what lets the reader see the end later.
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    std::string text;
    // The reader has to run while the others write: three threads send 150 lines of over 10000
    // bytes each, far more than a pipe holds, and they would block for good if nobody emptied it.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    });
    constexpr int kThreads = 6, kLines = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Every other thread writes lines longer than PIPE_BUF.
            const std::size_t length = t % 2 ? 10000 : 100;
            for (int i = 0; i < kLines; ++i) cg::log::info("thread ", t, " line ", i, std::string(length, 'x'));
        });
    // The writers must be finished before standard output is put back, or their remaining lines
    // would miss the pipe.
    for (auto& th : threads) th.join();
    ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer end goes: the reader sees its end
    ::close(saved);
    // After this join no other thread touches text, so it can be read without a lock.
    reader.join();
    ::close(ends[0]);

    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ++count;
        // Stops at the first broken line, and prints only its first 200 characters because a line
        // can be over 10000 long.
        ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line.substr(0, 200);
        // The second condition is needed because a long line also ends in 100 letters and a quote;
        // a short one must not hold 101 in a row.
        const bool shortLine = line.find(std::string(100, 'x') + "\"") != std::string::npos &&
                               line.find(std::string(101, 'x')) == std::string::npos;
        const bool longLine = line.find(std::string(10000, 'x') + "\"") != std::string::npos;
        EXPECT_TRUE(shortLine || longLine) << line.substr(0, 200);
    }
    // Six threads with 150 lines each make 900, so a lost or split line shows here even if what
    // remains looks whole.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
