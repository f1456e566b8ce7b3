/*
 * Follows environment variables into a Settings value and into the messages an operator reads.
 * read() gives either the value or the first failure, readAll() gathers the failures together, and
 * settingProblems() turns that result into lines, adding unclear switches, an unusable key and
 * settings that lack their partner. signingKey(), nodeCertificatesIgnored(), httpsProxy() and
 * noProxy() stand apart from this snapshot and look at the environment when called. The
 * environment is shared by the whole process, so the fixture clears it around each test; the proxy
 * variables are not on its list and are removed by the test that uses them.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using cg::settings::Settings;
using namespace std::chrono_literals;

// Every setting read at start-up and the ones the check judges besides; each
// case sets some of them and leaves the others unset.
constexpr const char* kNames[] = {"JWT_SIGN_KEY",
                                  "TLS_CERT",
                                  "TLS_KEY",
                                  "PVE_IGNORE_SSL",
                                  "DEV_MODE",
                                  "PROMETHEUS_METRICS",
                                  "PROMETHEUS_AUTH_USERNAME",
                                  "PROMETHEUS_AUTH_PASSWORD",
                                  "DRAIN_SECONDS",
                                  "HANDSHAKE_TIMEOUT_SECONDS",
                                  "REQUEST_HEAD_MEMORY_BYTES",
                                  "TCP_KEEPALIVE_SECONDS",
                                  "WS_MAX_MESSAGE_BYTES",
                                  "PVE_API_TIMEOUT_SECONDS",
                                  "PVE_TLS_RESUMPTION",
                                  "LOG_FORMAT",
                                  "PROXY_PROTOCOL",
                                  "RECORDING_DIR",
                                  "RECORDING_MAX_BYTES",
                                  "RECORDING_REQUIRED",
                                  "RECORDINGS_USERNAME",
                                  "RECORDINGS_PASSWORD",
                                  "RECORDINGS_NOVNC_DIR"};

// kNames has to contain every variable that a case passes to set(); one that is absent would
// survive into later cases and tests.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        for (const char* name : kNames) ::unsetenv(name);
    }
    // Variables of the previous case are removed first, so a case starts from nothing but its own
    // map. An empty value still creates the variable, which lets cases tell an empty setting from
    // an absent one.
    static void set(const std::map<std::string, std::string>& values) {
        clear();
        for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
    }
};

// Has a length that raises no complaint, so cases about other settings can include it and expect
// only their own lines.
const std::string kKey32(32, 'k');
const std::string kUnsetKey = "JWT_SIGN_KEY is not set, so no console can be opened and /status refuses everyone";

TEST_F(SettingsTest, AnEmptyEnvironmentGivesTheDocumentedDefaults) {
    const auto read = cg::settings::read();
    // ASSERT, because the reference taken next needs a value to exist; on failure the error text
    // is printed.
    ASSERT_TRUE(read) << read.error();
    const Settings& s = read.value();
    EXPECT_EQ(s.logFormat, cg::settings::LogFormat::Text);
    EXPECT_EQ(s.limits.handshakeTimeout, 30s);
    // The shift counts in MiB: 64u << 20 is 67,108,864 bytes, and 16u << 20 below is 16,777,216.
    EXPECT_EQ(s.limits.headMemory, 64u << 20);
    EXPECT_EQ(s.limits.keepAlive, 15s);
    EXPECT_EQ(s.limits.maxMessage, 16u << 20);
    EXPECT_EQ(s.limits.apiTimeout, 30s);
    EXPECT_FALSE(s.limits.nodeTlsResumption);
    // No value is not the same as zero: DRAIN_SECONDS=0 gives a drain of 0s, as a case in the next
    // test shows.
    EXPECT_EQ(s.drain, std::nullopt);
    EXPECT_FALSE(s.tls.https());
    EXPECT_FALSE(s.proxyProtocol);
    EXPECT_FALSE(s.metrics.served);
    EXPECT_FALSE(s.development);
    EXPECT_FALSE(s.recording.has_value());
    EXPECT_FALSE(s.recordingViewer.has_value());
}

// Each case: the environment, and what of the value it must change (checked
// against a value built from the defaults with the same change).
TEST_F(SettingsTest, EachSettingLandsInItsPart) {
    // Several cases fill a struct by position, so they depend on the order of its members. The one
    // for the limits sets, in turn, handshake timeout, head memory, keep-alive, largest message,
    // API timeout and TLS resumption; its numbers are the lowest or highest values accepted.
    const struct {
        const char* what;
        std::map<std::string, std::string> env;
        // Turns a default Settings into the expected one. An empty function claims that the
        // environment changes nothing: PROXY_PROTOCOL=True must give the same value as no variable
        // at all.
        std::function<void(Settings&)> expect;
    } cases[] = {
        {"json log", {{"LOG_FORMAT", "json"}}, [](Settings& s) { s.logFormat = cg::settings::LogFormat::Json; }},
        {"text log, spelt out", {{"LOG_FORMAT", "text"}}, [](Settings&) {}},
        {"empty is unset", {{"LOG_FORMAT", ""}, {"DRAIN_SECONDS", ""}, {"RECORDING_DIR", ""}}, [](Settings&) {}},
        {"limits, at their bounds",
         {{"HANDSHAKE_TIMEOUT_SECONDS", "1"},
          {"REQUEST_HEAD_MEMORY_BYTES", "1048576"},
          {"TCP_KEEPALIVE_SECONDS", "7200"},
          {"WS_MAX_MESSAGE_BYTES", "1024"},
          {"PVE_API_TIMEOUT_SECONDS", "86400"},
          {"PVE_TLS_RESUMPTION", "true"}},
         [](Settings& s) { s.limits = {1s, 1u << 20, 7200s, 1024, 86400s, true}; }},
        {"drain of zero is a drain", {{"DRAIN_SECONDS", "0"}}, [](Settings& s) { s.drain = 0s; }},
        {"drain", {{"DRAIN_SECONDS", "600"}}, [](Settings& s) { s.drain = 600s; }},
        {"a TLS pair",
         {{"TLS_CERT", "c.pem"}, {"TLS_KEY", "k.pem"}},
         [](Settings& s) {
             // No such files are created here, and read() must still succeed, so it takes over the
             // paths without needing the files.
             s.tls = {"c.pem", "k.pem"};
         }},
        {"switches on",
         {{"PROXY_PROTOCOL", "true"}, {"DEV_MODE", "true"}},
         [](Settings& s) {
             s.proxyProtocol = true;
             s.development = true;
         }},
        {"a switch that is not exactly true is off", {{"PROXY_PROTOCOL", "True"}, {"DEV_MODE", "1"}}, [](Settings&) {}},
        {"metrics with their account",
         {{"PROMETHEUS_METRICS", "true"}, {"PROMETHEUS_AUTH_USERNAME", "p"}, {"PROMETHEUS_AUTH_PASSWORD", "w"}},
         [](Settings& s) {
             s.metrics = {true, "p", "w"};
         }},
        {"recording with its defaults",
         {{"RECORDING_DIR", "/var/rec"}},
         [](Settings& s) {
             // Unset, the size bound is 1u << 30, which is 1,073,741,824 bytes, and recording is
             // not required.
             s.recording = cg::settings::RecordingSettings{"/var/rec", 1u << 30, false};
         }},
        {"recording, required and bounded",
         {{"RECORDING_DIR", "/var/rec"}, {"RECORDING_MAX_BYTES", "65536"}, {"RECORDING_REQUIRED", "true"}},
         [](Settings& s) {
             // 65536 is the smallest bound accepted; the table of malformed values has 65535
             // refused.
             s.recording = cg::settings::RecordingSettings{"/var/rec", 65536, true};
         }},
        {"recording bounds without a directory are not read", {{"RECORDING_MAX_BYTES", "x"}}, [](Settings&) {}},
        {"the viewer, with Debian's noVNC",
         {{"RECORDINGS_USERNAME", "u"}, {"RECORDINGS_PASSWORD", "p"}},
         [](Settings& s) {
             // A viewer without RECORDING_DIR is still a valid value for read(). Only
             // settingProblems() remarks on it, with kViewerWithoutRecordings.
             s.recordingViewer = cg::settings::RecordingViewer{"u", "p", "/usr/share/novnc"};
         }},
        {"the viewer, with noVNC elsewhere",
         {{"RECORDINGS_USERNAME", "u"}, {"RECORDINGS_PASSWORD", "p"}, {"RECORDINGS_NOVNC_DIR", "/opt/novnc"}},
         [](Settings& s) {
             s.recordingViewer = cg::settings::RecordingViewer{"u", "p", "/opt/novnc"};
         }},
        {"no viewer without a password", {{"RECORDINGS_USERNAME", "u"}}, [](Settings&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.env);
        // The expected value starts from the defaults of the type, so both sides could share a
        // wrong default unnoticed. AnEmptyEnvironmentGivesTheDocumentedDefaults guards against
        // that by spelling the defaults out.
        Settings want;
        c.expect(want);
        const auto read = cg::settings::read();
        ASSERT_TRUE(read) << read.error();
        const Settings& got = read.value();
        // Compared member by member, so a failure names the member. A member added to Settings
        // needs a line here, or a wrong value in it goes unnoticed.
        EXPECT_EQ(got.logFormat, want.logFormat);
        EXPECT_EQ(got.limits.handshakeTimeout, want.limits.handshakeTimeout);
        EXPECT_EQ(got.limits.headMemory, want.limits.headMemory);
        EXPECT_EQ(got.limits.keepAlive, want.limits.keepAlive);
        EXPECT_EQ(got.limits.maxMessage, want.limits.maxMessage);
        EXPECT_EQ(got.limits.apiTimeout, want.limits.apiTimeout);
        EXPECT_EQ(got.limits.nodeTlsResumption, want.limits.nodeTlsResumption);
        EXPECT_EQ(got.drain, want.drain);
        EXPECT_EQ(got.tls.certificate, want.tls.certificate);
        EXPECT_EQ(got.tls.key, want.tls.key);
        EXPECT_EQ(got.proxyProtocol, want.proxyProtocol);
        EXPECT_EQ(got.metrics.served, want.metrics.served);
        EXPECT_EQ(got.metrics.username, want.metrics.username);
        EXPECT_EQ(got.metrics.password, want.metrics.password);
        EXPECT_EQ(got.development, want.development);
        // ASSERT stops the test when only one side has a recording, because the lines below would
        // then read through an empty optional.
        ASSERT_EQ(got.recording.has_value(), want.recording.has_value());
        if (want.recording) {
            EXPECT_EQ(got.recording->directory, want.recording->directory);
            EXPECT_EQ(got.recording->maxBytes, want.recording->maxBytes);
            EXPECT_EQ(got.recording->required, want.recording->required);
        }
        ASSERT_EQ(got.recordingViewer.has_value(), want.recordingViewer.has_value());
        if (want.recordingViewer) {
            EXPECT_EQ(got.recordingViewer->username, want.recordingViewer->username);
            EXPECT_EQ(got.recordingViewer->password, want.recordingViewer->password);
            EXPECT_EQ(got.recordingViewer->novncDirectory, want.recordingViewer->novncDirectory);
        }
    }
}

// The start stops with the first failure in this order, the words it always used;
// readAll() has them all.
TEST_F(SettingsTest, MalformedValuesFailNamingTheirSettingInStartOrder) {
    // The order of the rows is part of the test: it is the order in which the settings are
    // checked, and the list compared with readAll() below is built from it. Values such as 7201,
    // 1048575 and 65535 miss their range by one, while "1k" and "10m" are not whole numbers at
    // all.
    const struct {
        const char* name;
        const char* value;
        const char* failure;
    } malformed[] = {
        {"LOG_FORMAT", "xml", "LOG_FORMAT must be text or json, not \"xml\""},
        {"HANDSHAKE_TIMEOUT_SECONDS", "0",
         "HANDSHAKE_TIMEOUT_SECONDS must be a whole number from 1 to 86400, not \"0\""},
        {"REQUEST_HEAD_MEMORY_BYTES", "1048575",
         "REQUEST_HEAD_MEMORY_BYTES must be a whole number from 1048576 to 1099511627776, not \"1048575\""},
        {"TCP_KEEPALIVE_SECONDS", "7201", "TCP_KEEPALIVE_SECONDS must be a whole number from 1 to 7200, not \"7201\""},
        {"WS_MAX_MESSAGE_BYTES", "1k",
         "WS_MAX_MESSAGE_BYTES must be a whole number from 1024 to 1099511627776, not \"1k\""},
        {"PVE_API_TIMEOUT_SECONDS", "-5", "PVE_API_TIMEOUT_SECONDS must be a whole number from 1 to 86400, not \"-5\""},
        {"DRAIN_SECONDS", "10m", "DRAIN_SECONDS must be a whole number from 0 to 604800, not \"10m\""},
        {"RECORDING_MAX_BYTES", "65535",
         "RECORDING_MAX_BYTES must be a whole number from 65536 to 1125899906842624, not \"65535\""},
    };
    // RECORDING_MAX_BYTES is read only when a directory is set, as the case with "x" in the test
    // above shows. Without RECORDING_DIR here and in the loop, the last row would not fail.
    std::map<std::string, std::string> all = {{"RECORDING_DIR", "/var/rec"}};
    std::vector<std::string> failures;
    for (const auto& m : malformed) {
        SCOPED_TRACE(m.name);
        set({{"RECORDING_DIR", "/var/rec"}, {m.name, m.value}});
        // First pass: one bad value at a time, so read() has a single reason to fail and its
        // message can be matched to the row.
        const auto read = cg::settings::read();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), m.failure);
        // Gathers the same bad values for a second pass in which all eight are present at once.
        all[m.name] = m.value;
        failures.push_back(m.failure);
    }
    set(all);
    // The map hands the variables over sorted by name, yet the failures must come in the order of
    // the rows, so the order is decided by the reader and not by how the environment was filled.
    EXPECT_EQ(cg::settings::readAll().failures, failures);
    ASSERT_FALSE(cg::settings::read());
    // With all eight wrong, read() must give the LOG_FORMAT message, the front of the list.
    EXPECT_EQ(cg::settings::read().error(), failures.front());
}

TEST_F(SettingsTest, ProblemsAreOneLineEachNamingTheSetting) {
    // The expected lines follow the order of the checks, not the alphabet: PVE_TLS_RESUMPTION
    // comes before PROXY_PROTOCOL. In the case without a directory, RECORDING_MAX_BYTES holds
    // "1k", which is no number, but the only complaint about it is the absent directory, since its
    // value is not read then.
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
         {{"JWT_SIGN_KEY", kKey32},
          {"DEV_MODE", "True"},
          {"PVE_IGNORE_SSL", "false"},
          {"PROMETHEUS_METRICS", "1"},
          {"PROXY_PROTOCOL", "yes"},
          {"PVE_TLS_RESUMPTION", "on"},
          {"RECORDING_DIR", "/r"},
          {"RECORDING_REQUIRED", "TRUE"}},
         {"DEV_MODE is \"True\", which is off: a switch is on only when it is exactly \"true\"",
          "PROMETHEUS_METRICS is \"1\", which is off: a switch is on only when it is exactly \"true\"",
          "PVE_TLS_RESUMPTION is \"on\", which is off: a switch is on only when it is exactly \"true\"",
          "PROXY_PROTOCOL is \"yes\", which is off: a switch is on only when it is exactly \"true\"",
          "RECORDING_REQUIRED is \"TRUE\", which is off: a switch is on only when it is exactly \"true\""}},
        {"every malformed value, not only the first",
         {{"JWT_SIGN_KEY", kKey32},
          {"LOG_FORMAT", "JSON"},
          {"DRAIN_SECONDS", "10m"},
          {"TCP_KEEPALIVE_SECONDS", "0"},
          {"WS_MAX_MESSAGE_BYTES", "1048576"},
          {"PVE_API_TIMEOUT_SECONDS", "0"}},
         {"LOG_FORMAT must be text or json, not \"JSON\"",
          "TCP_KEEPALIVE_SECONDS must be a whole number from 1 to 7200, not \"0\"",
          "PVE_API_TIMEOUT_SECONDS must be a whole number from 1 to 86400, not \"0\"",
          "DRAIN_SECONDS must be a whole number from 0 to 604800, not \"10m\""}},
        {"a key file without a certificate",
         {{"JWT_SIGN_KEY", kKey32}, {"TLS_KEY", "/etc/key.pem"}},
         {"TLS_KEY is set but TLS_CERT is not, so the service serves plain HTTP"}},
        {"recording settings without a directory",
         {{"JWT_SIGN_KEY", kKey32},
          {"RECORDING_MAX_BYTES", "1k"},
          {"RECORDING_REQUIRED", "true"},
          {"RECORDINGS_USERNAME", "u"},
          {"RECORDINGS_PASSWORD", "p"}},
         {"RECORDING_MAX_BYTES is set but RECORDING_DIR is not, so nothing is recorded",
          "RECORDING_REQUIRED is set but RECORDING_DIR is not, so nothing is recorded",
          cg::settings::kViewerWithoutRecordings}},
        {"half a viewer's account",
         {{"JWT_SIGN_KEY", kKey32}, {"RECORDING_DIR", "/r"}, {"RECORDINGS_PASSWORD", "p"}},
         {"RECORDINGS_PASSWORD is set but RECORDINGS_USERNAME is not, so no one can watch recordings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set(c.env);
        // settingProblems() needs the result of readAll() rather than read(), which stops at the
        // first failure; the case with four malformed values expects a line for each of them.
        EXPECT_EQ(cg::settings::settingProblems(cg::settings::readAll()), c.problems);
    }
}

TEST_F(SettingsTest, OnlyAWrongLengthIsALengthProblem) {
    // The start warns about this one alone: an unset key is the documented way
    // to run without consoles.
    for (const std::size_t length : {0u, 16u, 24u, 32u}) {
        set({{"JWT_SIGN_KEY", std::string(length, 'k')}});
        // An empty key counts as unset, so length 0 belongs with the usable lengths here even
        // though no console can be opened with it.
        EXPECT_EQ(cg::settings::signingKeyLengthProblem(), std::nullopt) << length;
    }
    // Lengths directly beside 16 and 32, the shortest possible key, and 64, a multiple of an
    // accepted length that is still refused.
    for (const std::size_t length : {1u, 15u, 17u, 31u, 33u, 64u}) {
        set({{"JWT_SIGN_KEY", std::string(length, 'k')}});
        const auto problem = cg::settings::signingKeyLengthProblem();
        ASSERT_TRUE(problem.has_value()) << length;
        // Only the start of the message is compared, which is enough to tie it to the length just
        // set.
        EXPECT_TRUE(problem->starts_with("JWT_SIGN_KEY is " + std::to_string(length) + " bytes long;")) << *problem;
        // For length 1 this looks for a single "k", so rewording the message with any lowercase k
        // in it makes this line fail.
        EXPECT_EQ(problem->find(std::string(length, 'k')), std::string::npos) << "the key itself is never shown";
    }
}

TEST_F(SettingsTest, SettingsOfEveryUseAreReadAtTheUse) {
    // Tests and the development tools change these while the process runs.
    set({{"JWT_SIGN_KEY", "one"}});
    // The key comes back as it stands: "one" has three bytes, which AES cannot use, yet
    // signingKey() does not judge it.
    EXPECT_EQ(cg::settings::signingKey(), "one");
    ::setenv("JWT_SIGN_KEY", "two", 1);
    // A value remembered from the first call would still be "one" here.
    EXPECT_EQ(cg::settings::signingKey(), "two");
    EXPECT_FALSE(cg::settings::nodeCertificatesIgnored());
    ::setenv("PVE_IGNORE_SSL", "true", 1);
    EXPECT_TRUE(cg::settings::nodeCertificatesIgnored());
    // The proxy: the upper case name unless it is empty.
    const struct {
        // nullptr stands for an unset variable and "" for one that is set but empty. The third row
        // shows the difference matters little: an empty upper case name gives way to the lower
        // case one just as an unset one does.
        const char* upper;
        const char* lower;
        const char* want;
    } proxies[] = {{nullptr, nullptr, ""}, {nullptr, "l", "l"}, {"", "l", "l"}, {"U", "l", "U"}, {"U", nullptr, "U"}};
    for (const auto& p : proxies) {
        // The same two values go to both pairs of names, so one table checks httpsProxy() and
        // noProxy() together.
        for (const auto& [name, v] : {std::pair{"HTTPS_PROXY", p.upper}, std::pair{"https_proxy", p.lower},
                                      std::pair{"NO_PROXY", p.upper}, std::pair{"no_proxy", p.lower}}) {
            // A null entry has to remove the name. The first row expects empty text even where the
            // process was started with a proxy in its environment, and values of the row before
            // must not remain.
            if (v)
                ::setenv(name, v, 1);
            else
                ::unsetenv(name);
        }
        EXPECT_EQ(cg::settings::httpsProxy(), p.want);
        EXPECT_EQ(cg::settings::noProxy(), p.want);
    }
    // kNames does not hold these four, so TearDown() would leave them set for later tests.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
}

}  // namespace
