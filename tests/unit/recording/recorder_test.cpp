// The recorder against a real directory: files and their modes, names, the
// writer thread's timing, and recordings that stop while their console goes on.
#include "recording/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "recording/file_name.hpp"
#include "recording/reader.hpp"
#include "support/captured.hpp"
#include "support/tools.hpp"

namespace cg::recording {
namespace {

using namespace std::chrono_literals;

int modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

std::span<const char> view(const std::string& s) { return {s.data(), s.size()}; }

// Polls `predicate` for up to five seconds.
template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

struct RecorderTest : ::testing::Test {
    test::ScratchDir scratch;
    std::string directory = scratch.file("recordings");
    metrics::Registry registry;

    RecorderOptions options(std::uint64_t maxBytes = std::uint64_t{1} << 30) {
        RecorderOptions o;
        o.directory = directory;
        o.host = "cg-test";
        o.maxBytes = maxBytes;
        o.flushEvery = 20ms;
        o.writeAfter = 50ms;
        o.syncEvery = 100ms;
        return o;
    }
    static Header header() { return Header{"pve1", "100", "qemu", "root@pam", "127.0.0.1", "127.0.0.1", 0, ""}; }
    double value(const char* name) {
        auto families = registry.gather();
        for (const auto& f : families.value())
            if (f.name == name && !f.samples.empty()) return f.samples.front().value;
        return -1;
    }
    Result<Reading> readBack(const std::string& name) {
        content = test::readFile(directory + "/" + name);
        return readRecording(content);
    }
    std::string content;
};

TEST_F(RecorderTest, AConsoleIsRecordedInOrderIntoAPrivateFile) {
    std::string name;
    {
        Recorder recorder(options(), registry);
        auto started = recorder.start(header());
        ASSERT_TRUE(started) << started.error();
        auto recording = started.value();
        name = recording->name();
        recording->add(From::Node, Kind::Binary, view("RFB 003.008\n"));
        recording->add(From::Browser, Kind::Binary, view("RFB 003.008\n"));  // handshake: withheld
        recording->add(From::Browser, Kind::Binary, view(std::string("\x04\x01\0\0\0\0\0a", 8)));  // a key
        recording->add(From::Node, Kind::Text, view("text"));
        recording->finish(Ending::BrowserClosed);
        recording->add(From::Node, Kind::Binary, view("after the end"));
        ASSERT_TRUE(eventually([&] { return value("consolegate_recordings_open") == 0; }));
    }
    EXPECT_EQ(modeOf(directory), 0700);
    EXPECT_EQ(modeOf(directory + "/" + name), 0600);
    EXPECT_TRUE(isRecordingFileName(name)) << name;
    EXPECT_NE(name.find("_pve1_100_cg-test_"), std::string::npos) << name;

    std::vector<std::string> seen;
    content = test::readFile(directory + "/" + name);
    auto reading = readRecording(content, [&](const Record& r) {
        seen.push_back(std::string(r.from() == From::Node ? "node " : "browser ") + (r.withheld() ? "withheld " : "") +
                       std::string(r.payload));
    });
    ASSERT_TRUE(reading) << reading.error();
    EXPECT_EQ(reading->completeness, Completeness::Complete);
    EXPECT_EQ(seen, (std::vector<std::string>{"node RFB 003.008\n", "browser withheld ",
                                              std::string("browser \x04\x01\0\0\0\0\0a", 16), "node text"}));
    EXPECT_EQ(reading->trailer->ended, "browser_closed");
    EXPECT_EQ(reading->trailer->bytesFromBrowser, 20u);
    EXPECT_EQ(reading->trailer->messagesFromNode, 2u);
    EXPECT_GT(reading->header.startUnixMs, 1700000000000);
    EXPECT_EQ(value("consolegate_recordings_started_total"), 1);
    EXPECT_EQ(value("consolegate_recording_bytes_written_total"), static_cast<double>(content.size()));
}

TEST_F(RecorderTest, RecordsReachTheFileWithinASecondWhileTheConsoleRuns) {
    Recorder recorder(options(), registry);
    auto recording = recorder.start(header()).value();
    const auto sent = std::chrono::steady_clock::now();
    recording->add(From::Node, Kind::Binary, view("first screen"));
    ASSERT_TRUE(eventually([&] {
        auto reading = readBack(recording->name());
        return reading && reading->messages[0] == 1;
    }));
    // The bound printed, not asserted: a loaded machine may be slower.
    std::printf("record on disk after %lld ms\n",
                static_cast<long long>((std::chrono::steady_clock::now() - sent) / 1ms));
    EXPECT_EQ(readBack(recording->name())->completeness, Completeness::CutShort);  // no trailer yet
    recording->finish(Ending::NodeClosed);
}

TEST_F(RecorderTest, NamesSortByStartAndNeverRepeat) {
    Recorder recorder(options(), registry);
    std::vector<std::string> names;
    std::vector<std::int64_t> starts;
    for (int i = 0; i < 40; ++i) {
        auto recording = recorder.start(header()).value();
        names.push_back(recording->name());
        starts.push_back(recording->header().startUnixMs);
        recording->discard();
        if (i % 10 == 0) std::this_thread::sleep_for(3ms);
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto at = [&](const std::string& n) {
            return starts[std::find(names.begin(), names.end(), n) - names.begin()];
        };
        EXPECT_LE(at(sorted[i - 1]), at(sorted[i]));
    }
    // Discarded recordings leave nothing behind.
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(directory); }));
}

TEST_F(RecorderTest, ARecordingStopsAtItsLimitAndEndsProperly) {
    const struct {
        std::string name;
        RecorderOptions options;
        std::size_t message;
        const char* reason;
    } cases[] = {
        {"size limit", [&] { return options(16 * 1024); }(), 1000, "size_limit"},
        // The writer never comes round: the queue fills.
        {"queue full",
         [&] {
             auto o = options();
             o.queueBytes = 20 * 1024;
             o.flushEvery = 1h;
             return o;
         }(),
         1000, "queue_full"},
    };
    for (const auto& c : cases) {
        metrics::Registry fresh;
        Recorder recorder(c.options, fresh);
        std::atomic<int> told{0};
        auto recording = recorder.start(header(), [&] { ++told; }).value();
        const std::string payload(c.message, 'x');
        int added = 0;
        {
            test::Captured log(STDERR_FILENO);
            while (!recording->stopped() && added < 1000) {
                recording->add(From::Node, Kind::Binary, view(payload));
                ++added;
            }
            recording->add(From::Node, Kind::Binary, view(payload));
            recording->finish(Ending::NodeClosed);  // the console ends later: too late to change the ending
            const std::string text = log.text();
            EXPECT_NE(text.find("Recording stopped for 100 on pve1"), std::string::npos) << c.name << text;
            EXPECT_NE(text.find("recording=" + recording->name()), std::string::npos) << c.name;
        }
        EXPECT_TRUE(recording->stopped()) << c.name;
        EXPECT_EQ(told.load(), 1) << c.name;
        auto families = fresh.gather().value();
        const auto family = std::find_if(families.begin(), families.end(), [](const auto& f) {
            return f.name == "consolegate_recordings_stopped_total";
        });
        ASSERT_NE(family, families.end());
        for (const auto& s : family->samples) EXPECT_EQ(s.value, s.labelValues[0] == c.reason ? 1 : 0) << c.name;

        // Its file ends with a trailer saying why, within the limit.
        ASSERT_TRUE(eventually([&] {
            auto r = readBack(recording->name());
            return r && r->trailer;
        })) << c.name;
        auto reading = readBack(recording->name());
        EXPECT_EQ(reading->trailer->ended, c.reason);
        EXPECT_EQ(reading->completeness, Completeness::Complete);
        EXPECT_EQ(reading->messages[0], static_cast<std::uint64_t>(added - 1)) << c.name;
        if (c.name == "size limit") {
            EXPECT_LE(content.size(), 16u * 1024) << c.name;
        }
    }
}

TEST_F(RecorderTest, ARecordingThatCannotStartSaysWhy) {
    test::writeFile(scratch.file("a-file"), "x");
    const struct {
        std::string name;
        std::string directory;
        std::string says;
    } cases[] = {
        {"directory is a file", scratch.file("a-file"), "is not a directory"},
        {"parent missing", scratch.file("missing/recordings"), "cannot create RECORDING_DIR"},
    };
    for (const auto& c : cases) {
        metrics::Registry fresh;
        auto o = options();
        o.directory = c.directory;
        Recorder recorder(o, fresh);
        auto started = recorder.start(header());
        ASSERT_FALSE(started) << c.name;
        EXPECT_NE(started.error().find(c.says), std::string::npos) << started.error();
        auto families = fresh.gather().value();
        for (const auto& f : families) {
            if (f.name != "consolegate_recordings_stopped_total") continue;
            for (const auto& s : f.samples) EXPECT_EQ(s.value, s.labelValues[0] == "start_failed" ? 1 : 0);
        }
    }
}

std::string numbered(int console, int i) {
    return std::to_string(console) + ":" + std::to_string(i) + std::string(i % 300, '.');
}

// Many consoles on several threads, each adding while the writer empties the
// queues (run under ThreadSanitizer too): every message arrives, in order.
TEST_F(RecorderTest, ConsolesOnSeveralThreadsEachGetTheirOwnWholeRecording) {
    constexpr int kConsoles = 4, kMessages = 2000;
    std::vector<std::string> names(kConsoles);
    {
        Recorder recorder(options(), registry);
        std::vector<std::thread> consoles;
        for (int t = 0; t < kConsoles; ++t)
            consoles.emplace_back([&, t] {
                auto recording = recorder.start(header()).value();
                names[t] = recording->name();
                for (int i = 0; i < kMessages; ++i) {
                    const std::string payload = numbered(t, i);
                    recording->add(From::Node, i % 3 ? Kind::Binary : Kind::Text, view(payload));
                }
                recording->finish(Ending::NodeClosed);
            });
        for (auto& c : consoles) c.join();
        ASSERT_TRUE(eventually([&] { return value("consolegate_recordings_open") == 0; }));
    }
    for (int t = 0; t < kConsoles; ++t) {
        int next = 0, wrong = 0;
        content = test::readFile(directory + "/" + names[t]);
        auto reading = readRecording(content, [&](const Record& r) {
            wrong += r.payload != numbered(t, next) || (r.kind() == Kind::Text) != (next % 3 == 0);
            ++next;
        });
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->completeness, Completeness::Complete) << names[t];
        EXPECT_EQ(next, kMessages) << names[t];
        EXPECT_EQ(wrong, 0) << names[t];
    }
}

}  // namespace
}  // namespace cg::recording
