/*
 * Pins down the exact text of log lines, plain and coloured, and the behaviour of the shared
 * logger. The formatting tests build an Entry at a fixed instant and compare the whole result of
 * formatLine, so any change in order, quoting or padding shows. Timestamps follow the TZ setting
 * of the process, which is why those tests run in a fixture that sets the zone first and puts UTC
 * back afterwards. The last test logs from several threads into a captured stdout and then
 * examines each line.
 */
#include "log/logger.hpp"
#include "support/captured.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;
using cg::log::Entry;
using cg::log::Level;

// 2025-06-01T12:00:00Z
const system_clock::time_point kNoon = system_clock::from_time_t(1748779200);

class InZone : public testing::Test {
protected:
    void use(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // TZ is state of the whole process, so a zone left behind here would change the timestamps in
    // later tests.
    void TearDown() override { use("UTC0"); }
};

TEST_F(InZone, Rfc3339UsesZOrTheOffset) {
    use("UTC0");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T12:00:00Z");
    // POSIX TZ strings count hours west of UTC as positive, so the sign is the reverse of the
    // printed offset: -02:00 here gives 14:00 with +02:00.
    use("XXX-02:00");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T14:00:00+02:00");
    use("YYY+05:30");
    EXPECT_EQ(cg::log::formatRfc3339(kNoon), "2025-06-01T06:30:00-05:30");
}

TEST_F(InZone, PlainLineHasTimeLevelMessageAndSortedFields) {
    use("UTC0");
    Entry e{kNoon, Level::Info, "Start listening on port 8080", {}};
    EXPECT_EQ(cg::log::formatLine(e, false),
              "time=\"2025-06-01T12:00:00Z\" level=info msg=\"Start listening on port 8080\"\n");

    // An empty message drops the msg key altogether, while an empty field value keeps its key and
    // prints as "alpha=".
    Entry withFields{kNoon, Level::Warning, "", {{"zeta", 1}, {"alpha", ""}, {"mid", "a b"}}};
    EXPECT_EQ(cg::log::formatLine(withFields, false),
              "time=\"2025-06-01T12:00:00Z\" level=warning alpha= mid=\"a b\" zeta=1\n");
}

TEST_F(InZone, PlainLineQuotesMessagesWithQuotesAndLineFeeds) {
    use("UTC0");
    Entry e{kNoon, Level::Error, "Error #01: write: broken pipe\n", {}};
    EXPECT_EQ(cg::log::formatLine(e, false),
              "time=\"2025-06-01T12:00:00Z\" level=error msg=\"Error #01: write: broken pipe\\n\"\n");
    Entry bare{kNoon, Level::Info, "OK", {}};
    EXPECT_EQ(cg::log::formatLine(bare, false), "time=\"2025-06-01T12:00:00Z\" level=info msg=OK\n");
}

TEST_F(InZone, ColouredLinePadsTheMessageAndColoursKeys) {
    use("UTC0");
    Entry e{kNoon, Level::Info, "Start listening on port 8080", {}};
    // The message has 28 characters and is padded to 44, which gives 16 blanks, and one more blank
    // follows even when there are no fields.
    EXPECT_EQ(cg::log::formatLine(e, true),
              "\x1b[36mINFO\x1b[0m[2025-06-01T12:00:00Z] Start listening on port 8080" + std::string(44 - 28 + 1, ' ') +
                  "\n");

    Entry f{kNoon, Level::Warning, "x\n", {{"path", "/a b"}, {"code", 404}}};
    // The trailing line feed of the message is dropped. "x" then takes 43 blanks of padding plus
    // the one that follows the message, and each field brings a blank of its own.
    EXPECT_EQ(cg::log::formatLine(f, true), "\x1b[33mWARN\x1b[0m[2025-06-01T12:00:00Z] x" + std::string(44, ' ') +
                                                " \x1b[33mcode\x1b[0m=404 \x1b[33mpath\x1b[0m=\"/a b\"\n");

    // Padding counts characters, not bytes.
    Entry wide{kNoon, Level::Error, "\xc3\xa9", {}};
    EXPECT_EQ(cg::log::formatLine(wide, true),
              "\x1b[31mERRO\x1b[0m[2025-06-01T12:00:00Z] \xc3\xa9" + std::string(43, ' ') + " \n");
}

TEST(LevelTable, NamesAndThreshold) {
    struct Row {
        Level level;
        const char* plain;
        const char* coloured;
        bool enabled;
    };
    const Row rows[] = {
        {Level::Panic, "panic", "\x1b[31mPANI", true},   {Level::Fatal, "fatal", "\x1b[31mFATA", true},
        {Level::Error, "error", "\x1b[31mERRO", true},   {Level::Warning, "warning", "\x1b[33mWARN", true},
        {Level::Info, "info", "\x1b[36mINFO", true},     {Level::Debug, "debug", "\x1b[37mDEBU", false},
        {Level::Trace, "trace", "\x1b[37mTRAC", false},
    };
    cg::log::Init();
    for (const auto& r : rows) {
        Entry e{kNoon, r.level, "m", {}};
        EXPECT_NE(cg::log::formatLine(e, false).find(std::string(" level=") + r.plain + " "), std::string::npos);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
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
            // The blanks in the message force quotes, so an intact line starts with time=" and has
            // the 100 x's directly before a closing quote. Text from another thread in the middle
            // would break one of these.
            for (int i = 0; i < kLines; ++i) cg::log::info("thread ", t, " line ", i, std::string(100, 'x'));
        });
    for (auto& th : threads) th.join();
    // If this line got through, the count below would be 1601 instead of 8 * 200 = 1600.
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

}  // namespace
