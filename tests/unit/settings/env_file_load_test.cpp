/*
 * Runs loadDotEnv() end to end: a test writes a .env file into a temporary directory that is also
 * its working directory, calls the loader and reads the process environment back. The cases pin
 * down that variables already set win over the file, that one bad line keeps the whole file from
 * taking effect, and that a missing file counts as success. Environment and working directory
 * belong to the whole process, so the fixture resets both around each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "settings/env_file.hpp"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Runs each test in a fresh working directory of its own and removes the
// variables the tests use before and after, so tests cannot see each other.
class LoadDotEnv : public ::testing::Test {
protected:
    // A new test variable has to be added here, otherwise clear() leaves it set for the tests that
    // follow.
    static constexpr const char* kNames[] = {"CGTEST_A", "CGTEST_B", "CGTEST_C", "CGTEST_EMPTY"};

    void SetUp() override {
        previous_ = fs::current_path();
        // The process id together with the test name keeps directories apart when several test
        // processes run at once.
        dir_ = fs::temp_directory_path() / ("cg-envfile-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        clear();
    }

    void TearDown() override {
        clear();
        // Leave the directory before deleting it, so the process does not stay in a working
        // directory that no longer exists.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    static void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }

    void writeEnvFile(const std::string& text) { std::ofstream(dir_ / ".env", std::ios::binary) << text; }

    // nullopt means unset, while a variable set to nothing gives an empty string; EnvironmentWins
    // depends on the difference.
    static std::optional<std::string> env(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    fs::path previous_;
    fs::path dir_;
};

TEST_F(LoadDotEnv, SetsTheFileVariables) {
    writeEnvFile("CGTEST_A=one\nexport CGTEST_B: \"two\\nlines\"\n");
    ASSERT_TRUE(cg::settings::loadDotEnv().ok());
    EXPECT_EQ(env("CGTEST_A"), "one");
    EXPECT_EQ(env("CGTEST_B"), "two\nlines");
}

TEST_F(LoadDotEnv, EnvironmentWins) {
    ::setenv("CGTEST_A", "false", 1);
    ::setenv("CGTEST_EMPTY", "", 1);
    writeEnvFile("CGTEST_A=true\nCGTEST_EMPTY=filled\nCGTEST_B=new\n");
    ASSERT_TRUE(cg::settings::loadDotEnv().ok());
    EXPECT_EQ(env("CGTEST_A"), "false");
    EXPECT_EQ(env("CGTEST_EMPTY"), "");
    EXPECT_EQ(env("CGTEST_B"), "new");
}

TEST_F(LoadDotEnv, ReferencesSeeOnlyTheFile) {
    ::setenv("CGTEST_A", "from-environment", 1);
    // The file does not define CGTEST_A, so the reference gives nothing and CGTEST_B becomes "[]"
    // although the environment has a value. CGTEST_C is x first, then x followed by y.
    writeEnvFile("CGTEST_B=[$CGTEST_A]\nCGTEST_C=x\nCGTEST_C=${CGTEST_C}y\n");
    ASSERT_TRUE(cg::settings::loadDotEnv().ok());
    EXPECT_EQ(env("CGTEST_A"), "from-environment");
    EXPECT_EQ(env("CGTEST_B"), "[]");
    EXPECT_EQ(env("CGTEST_C"), "xy");
}

TEST_F(LoadDotEnv, MalformedFileSetsNothing) {
    // Two good lines come before the bad one, so a loader that set variables while still parsing
    // would be caught.
    writeEnvFile("CGTEST_A=1\nCGTEST_B=2\nCGTEST-C=3\n");
    const auto status = cg::settings::loadDotEnv();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), ".env line 3: \"-\" is not allowed in a name (the whole file is ignored)");
    EXPECT_EQ(env("CGTEST_A"), std::nullopt);
    EXPECT_EQ(env("CGTEST_B"), std::nullopt);
}

TEST_F(LoadDotEnv, MissingOrUnreadableFileChangesNothing) {
    EXPECT_TRUE(cg::settings::loadDotEnv().ok());  // no file at all: nothing to say
    fs::create_directory(dir_ / ".env");           // opens, but cannot be read
    const auto status = cg::settings::loadDotEnv();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), ".env: cannot be read: Is a directory (the whole file is ignored)");
    for (const char* name : kNames) EXPECT_EQ(env(name), std::nullopt) << name;
}

TEST_F(LoadDotEnv, VariablesTheEnvironmentCannotHoldAreSkipped) {
    // A value with NUL and the empty name of a separator-less last line are
    // dropped; everything else of the file is still set.
    writeEnvFile("CGTEST_A=x\0y\nCGTEST_B=\"kept\"\nCGTEST_C=3\nLAST"s);
    ASSERT_TRUE(cg::settings::loadDotEnv().ok());
    EXPECT_EQ(env("CGTEST_A"), std::nullopt);
    EXPECT_EQ(env("CGTEST_B"), "kept");
    EXPECT_EQ(env("CGTEST_C"), "3");
}

TEST_F(LoadDotEnv, CrLfFile) {
    writeEnvFile("CGTEST_A=1\r\nCGTEST_B=\"a\r\nb\"\r\n");
    ASSERT_TRUE(cg::settings::loadDotEnv().ok());
    EXPECT_EQ(env("CGTEST_A"), "1");
    EXPECT_EQ(env("CGTEST_B"), "a\nb");
}

}  // namespace
