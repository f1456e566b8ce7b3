/*
 * Checks the lines that settingProblems() writes about the environment, and
 * signingKeyLengthProblem(), which judges the length of the signing key alone. A case puts a few
 * variables in place through the fixture and compares the whole list, so wording, order and the
 * absence of further lines all count. The environment is shared by the process, which is why the
 * fixture clears its variables before and after each test.
 */
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace {

// The settings the check judges; each case sets some of them and leaves the
// others unset.
constexpr const char* kNames[] = {"JWT_SIGN_KEY",          "TLS_CERT",
                                  "TLS_KEY",               "PVE_IGNORE_SSL",
                                  "DEV_MODE",              "PROMETHEUS_METRICS",
                                  "DRAIN_SECONDS",         "HANDSHAKE_TIMEOUT_SECONDS",
                                  "REQUEST_HEAD_MEMORY_BYTES", "TCP_KEEPALIVE_SECONDS",
                                  "WS_MAX_MESSAGE_BYTES"};

class SettingProblems : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }
    // Replaces the earlier case instead of adding to it. That works only for names in kNames: a
    // variable used by a case but absent there would leak into the next one.
    static void set(const std::map<std::string, std::string>& values) {
        clear();
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
};

// Long enough to raise no complaint. Cases about other settings include it because an unset key
// would add a line of its own.
const std::string kKey32(32, 'k');
const std::string kUnsetKey = "JWT_SIGN_KEY is not set, so no console can be opened and /status refuses everyone";

TEST_F(SettingProblems, OneLinePerProblemNamingItsSetting) {
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::vector<std::string> problems;
    } cases[] = {
        {"a usable key and nothing else", {{"JWT_SIGN_KEY", kKey32}}, {}},
        {"16 and 24 bytes are usable too", {{"JWT_SIGN_KEY", std::string(16, 'k')}}, {}},
        {"no key", {}, {kUnsetKey}},
        {"an empty key is no key", {{"JWT_SIGN_KEY", ""}}, {kUnsetKey}},
        {"a key AES cannot use",
         {{"JWT_SIGN_KEY", "abcde"}},
         {"JWT_SIGN_KEY is 5 bytes long; the record's envelope needs 16, 24 or 32 bytes (AES-128, -192, -256), so "
          "every console will fail"}},
        {"switches: true, false and empty are clear; anything else is off",
         {{"JWT_SIGN_KEY", kKey32}, {"DEV_MODE", "True"}, {"PVE_IGNORE_SSL", "false"}, {"PROMETHEUS_METRICS", "1"}},
         {"DEV_MODE is \"True\", which is off: a switch is on only when it is exactly \"true\"",
          "PROMETHEUS_METRICS is \"1\", which is off: a switch is on only when it is exactly \"true\""}},
        {"every malformed number, not only the first",
         {{"JWT_SIGN_KEY", kKey32}, {"DRAIN_SECONDS", "10m"}, {"TCP_KEEPALIVE_SECONDS", "0"},
          {"WS_MAX_MESSAGE_BYTES", "1048576"}},
         {"DRAIN_SECONDS must be a whole number from 0 to 604800, not \"10m\"",
          "TCP_KEEPALIVE_SECONDS must be a whole number from 1 to 7200, not \"0\""}},
        {"a key file without a certificate",
         {{"JWT_SIGN_KEY", kKey32}, {"TLS_KEY", "/etc/key.pem"}},
         {"TLS_KEY is set but TLS_CERT is not, so the service serves plain HTTP"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.env);
        // The vectors must agree in order too. In the row with malformed numbers, the valid
        // WS_MAX_MESSAGE_BYTES must add no line.
        EXPECT_EQ(cg::settings::settingProblems(), c.problems);
    }
}

TEST_F(SettingProblems, OnlyAWrongLengthIsALengthProblem) {
    // The start warns about this one alone: an unset key is the documented way
    // to run without consoles.
    for (const std::size_t length : {0u, 16u, 24u, 32u}) {
        set({{"JWT_SIGN_KEY", std::string(length, 'k')}});
        // Length 0 sets the variable to empty text, which counts as no key and not as a key of
        // wrong length.
        EXPECT_EQ(cg::settings::signingKeyLengthProblem(), std::nullopt) << length;
    }
    // 15, 17, 31 and 33 lie right beside accepted lengths.
    for (const std::size_t length : {1u, 15u, 17u, 31u, 33u, 64u}) {
        set({{"JWT_SIGN_KEY", std::string(length, 'k')}});
        const auto problem = cg::settings::signingKeyLengthProblem();
        ASSERT_TRUE(problem.has_value()) << length;
        EXPECT_TRUE(problem->starts_with("JWT_SIGN_KEY is " + std::to_string(length) + " bytes long;")) << *problem;
        // At length 1 the text searched for is a single "k", so the message must not contain a
        // lowercase k anywhere, even in an ordinary word.
        EXPECT_EQ(problem->find(std::string(length, 'k')), std::string::npos) << "the key itself is never shown";
    }
}

}  // namespace
