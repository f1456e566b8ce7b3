/*
 * Runs the command line in-process and checks its exit status and both output streams. Each call
 * goes through run(), which passes string streams to runCommandLine and returns what they
 * collected with the status. The help test reads the same command table as the program, while the
 * error cases compare exact text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/command.hpp"

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The words start at the command, without a program name. The default build identity gives the
// version test a fixed string to compare.
Outcome run(std::vector<std::string_view> words, cg::ctl::BuildIdentity build = {"1.2.3", "0123456789ab"}) {
    std::ostringstream out, err;
    const int status = cg::ctl::runCommandLine(words, build, out, err);
    return {status, out.str(), err.str()};
}

TEST(CommandLine, VersionAndItsSpellings) {
    for (const auto word : {"version", "--version"}) {
        SCOPED_TRACE(word);
        const Outcome outcome = run({word});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.out, "consolegate 1.2.3 (commit 0123456789ab)\n");
        EXPECT_EQ(outcome.err, "");
    }
    // A build from sources that were no git checkout knows no commit.
    EXPECT_EQ(run({"version"}, {"1.2.3", ""}).out, "consolegate 1.2.3\n");
}

TEST(CommandLine, HelpListsEveryCommandOfTheTable) {
    for (const auto word : {"--help", "-h", "help"}) {
        SCOPED_TRACE(word);
        const Outcome outcome = run({word});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.out.starts_with("Usage: consolegatectl COMMAND [ARGUMENTS]\n")) << outcome.out;
        // Walking the table makes a command whose name or summary is missing from the help fail
        // here. The two leading spaces match an indented entry rather than the bare word, and the
        // newline after the summary requires it to end its line.
        for (const cg::ctl::Command& command : cg::ctl::commands()) {
            EXPECT_NE(outcome.out.find("  " + std::string(command.name)), std::string::npos) << command.name;
            EXPECT_NE(outcome.out.find(std::string(command.summary) + "\n"), std::string::npos) << command.name;
        }
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(CommandLine, WrongCommandLinesExitTwoAndSayWhy) {
    const struct {
        std::vector<std::string_view> words;
        std::string err;
    } cases[] = {
        {{"frobnicate"}, "consolegatectl: unknown command \"frobnicate\"\nTry 'consolegatectl --help'.\n"},
        {{"--verbose"}, "consolegatectl: unknown command \"--verbose\"\nTry 'consolegatectl --help'.\n"},
        {{"version", "x"}, "consolegatectl version: takes no arguments\nTry 'consolegatectl --help'.\n"},
        {{"check", "--all"}, "consolegatectl check: takes no arguments\nTry 'consolegatectl --help'.\n"},
    };
    // Status 2 goes with an empty standard output, so a script that captures the output never
    // takes an error message for a result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome outcome = run(c.words);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
    // No command at all: the help, on standard error.
    const Outcome bare = run({});
    // The same usage text exits 0 on standard output when asked for, but 2 on standard error when
    // the command is missing.
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.err.starts_with("Usage: consolegatectl")) << bare.err;
    EXPECT_EQ(bare.out, "");
}

}  // namespace
