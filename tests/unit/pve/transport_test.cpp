// How the Proxmox calls travel: redirects, the TLS handshake bound, proxies
// (a real tinyproxy), and blocking calls kept off the I/O thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "common/blocking_pool.hpp"
#include "test_support.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {
namespace {

using json::DynamicValue;
using json::ConvertToString;
using types::VncConfig;

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const char* const kLoginFailed = "Failed authenticating to PVE: ";

// Gives each test a known start: no proxy or certificate setting from the machine, and the test CA
// as the trusted one. env belongs to the fixture object, so the old values return after each test.
class PveTransport : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PVE_IGNORE_SSL", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                 "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            env.unset(name);
        env.set("SSL_CERT_FILE", certificates().caCert);
    }
    ScopedEnv env;
};

TEST_F(PveTransport, NineRedirectsAreFollowedAndTheTenthFails) {
    // The backslashes stay in the raw string because this goes inside a JSON string of the script.
    // Once parsed, the body is {"data":{"ticket":"T","CSRFPreventionToken":"C"}}.
    const std::string good = R"(\"data\":{\"ticket\":\"T\",\"CSRFPreventionToken\":\"C\"})";
    // One ordinary case, then both sides of the limit: nine is the last count that works, ten the
    // first that fails.
    for (const int redirects : {1, 9, 10}) {
        for (const int status : {307, 308}) {  // both keep the POST and its form
            FakeNode node(R"({"/api2/json/access/ticket": {"redirects": )" + std::to_string(redirects) +
                          R"(, "redirect_status": )" + std::to_string(status) +
                          R"(, "content_type": "application/json", "body": "{)" + good + R"(}"}})");
            VncConfig config = nodeRecord(node.port());
            // An older ticket shows whether the call wrote the field: success replaces it, failure
            // must leave it alone.
            config.ApiTicket = "old";
            LogCapture log;
            config.GenerateApiTicket();
            // Ends the capture before the checks, so that their failure messages reach the real
            // output.
            const auto lines = log.lines();
            const auto requests = node.requests();
            const std::string label = std::to_string(redirects) + " redirects by " + std::to_string(status);
            if (redirects < 10) {
                EXPECT_THAT(lines, IsEmpty()) << label;
                EXPECT_EQ(config.ApiTicket, "T") << label;
                // The first request plus one for each redirect: nine redirects make ten requests.
                ASSERT_THAT(requests, SizeIs(redirects + 1)) << label;
                // The last request must still carry the whole form, with the @ of the user name
                // encoded as %40.
                EXPECT_EQ(requests.back().body, "password=secret&username=root%40pam") << label;
            } else {
                ASSERT_THAT(lines, SizeIs(1)) << label;
                EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
                EXPECT_THAT(lines[0], HasSubstr("redirect")) << label;
                EXPECT_EQ(config.ApiTicket, "old") << label;
                // The first request and nine followed redirects make ten; the answer to the tenth
                // request is the redirect that is refused.
                EXPECT_THAT(requests, SizeIs(10)) << label;  // the tenth redirect is not followed
            }
        }
    }
}

TEST_F(PveTransport, StalledTlsHandshakeGivesUpOnItsOwnBound) {
    FakeNode silent{FakeNode::TcpOnly{}};  // accepts TCP, never speaks TLS
    VncConfig config = nodeRecord(silent.port());
    config.ApiTicket = "old";
    const auto start = Clock::now();
    LogCapture log;
    config.GenerateApiTicket();
    const auto lines = log.lines();
    // Printed for information only. The check of which bound applied rests on the message text
    // below.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_THAT(lines, SizeIs(1));
    // The handshake bound, not the 30-second connection bound, ended it.
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("TLS handshake timeout"));
    EXPECT_EQ(config.ApiTicket, "old");
    std::printf("stalled TLS handshake abandoned after %.1f s\n", seconds);
}

TEST_F(PveTransport, HttpsProxyCarriesTheCallsAndNoProxyBypassesIt) {
    // Both peers start before the proxy variables are set, so they do not inherit them.
    PveSim node;
    Tinyproxy proxy;
    // The closing space ends the port number, so port 800 cannot match a longer one such as 8006.
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(node.port()) + " ";
    // Uses a fresh record each time, so no ticket from an earlier round can stand in for a login.
    // An empty log is part of success.
    auto loginWorks = [&] {
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        config.GenerateVncTicket();
        return log.lines().empty() && !config.ApiTicket.empty() && !config.VncProxyTicket.empty();
    };

    env.set("HTTPS_PROXY", proxy.url());
    ASSERT_TRUE(loginWorks());
    auto connects = proxy.connects();
    ASSERT_THAT(connects, SizeIs(2));  // login and VNC proxy, each its own tunnel
    for (const auto& line : connects) EXPECT_THAT(line, HasSubstr(target));

    // The count must stay at the 2 tunnels of the first login, which shows that these calls went
    // straight to the node.
    for (const char* exclusion : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
        env.set("NO_PROXY", exclusion);
        EXPECT_TRUE(loginWorks()) << exclusion;
        EXPECT_THAT(proxy.connects(), SizeIs(2)) << "NO_PROXY=" << exclusion << " still went through the proxy";
    }
    // Removed first, so that only the lowercase name can cause the bypass in the next step.
    env.unset("NO_PROXY");
    env.set("no_proxy", "127.0.0.1");
    EXPECT_TRUE(loginWorks());
    EXPECT_THAT(proxy.connects(), SizeIs(2));
    env.unset("no_proxy");

    env.unset("HTTPS_PROXY");
    env.set("https_proxy", proxy.url());
    EXPECT_TRUE(loginWorks());
    // Two tunnels from the first login and two from this one; the excluded logins in between added
    // none.
    EXPECT_THAT(proxy.connects(), SizeIs(4));
}

TEST_F(PveTransport, OnlyTheHttpsProxyVariablesChooseAProxy) {
    PveSim node;
    // It accepts and hangs up, so a call sent through it fails and is also counted.
    ConnectionCounter deadProxy;  // any use of it fails the call
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) env.set(name, dead);
    {
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        config.GenerateApiTicket();
        EXPECT_THAT(log.lines(), IsEmpty());
        EXPECT_THAT(config.ApiTicket, StartsWith("PVE:"));
        EXPECT_EQ(deadProxy.count(), 0);
    }
    // HTTPS_PROXY is used when set, and wins over https_proxy.
    env.set("HTTPS_PROXY", dead);
    // A different address from HTTPS_PROXY. A failed login alone would not tell which variable was
    // used; the count of 1 on deadProxy does.
    env.set("https_proxy", "http://127.0.0.1:1");
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    config.GenerateApiTicket();
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_EQ(deadProxy.count(), 1) << lines[0];
}

// Fifty logins to a node that accepts and never answers, each waiting on the
// blocking pool, while a login to another node goes through the same I/O
// thread: the hung ones hold nothing but their own pool threads.
TEST_F(PveTransport, HungNodesDoNotDelayLoginsToOtherNodes) {
    namespace asio = boost::asio;
    constexpr int kHung = 50;
    PveSim healthy;
    FakeNode hung(R"({"*": {"hang": true}})");

    asio::io_context io;
    // Keeps io.run() from returning while no coroutine is pending, for instance between two timed
    // logins.
    auto work = asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    // Atomic because the test thread reads it while the logins are still finishing elsewhere.
    std::atomic<int> hungFinished{0};
    // Sized once and never resized, because each hung login keeps a pointer to its own element
    // until it ends.
    std::vector<VncConfig> hungConfigs(kHung, nodeRecord(hung.port()));

    auto timedLogin = [&](VncConfig config) {
        // Lives on this stack frame and is captured by reference. That works because get() below
        // blocks until the coroutine has set the value.
        std::promise<std::pair<VncConfig, double>> done;
        auto result = done.get_future();
        asio::co_spawn(
            io,
            [&, config]() mutable -> asio::awaitable<void> {
                // Taken inside the coroutine, so the time covers the wait for a pool thread, the
                // login and the return, but not the first wait for the I/O thread.
                const auto start = Clock::now();
                auto login = [&config] {
                    config.GenerateApiTicket();
                    return true;
                };
                co_await cg::runBlocking(std::move(login));
                done.set_value({config, std::chrono::duration<double, std::milli>(Clock::now() - start).count()});
            },
            asio::detached);
        return result.get();
    };

    // Median of a few logins to the healthy node, each through the I/O thread and the pool.
    auto medianLogin = [&] {
        std::vector<double> ms;
        VncConfig last;
        for (int i = 0; i < 9; ++i) {
            auto [config, took] = timedLogin(nodeRecord(healthy.port()));
            last = config;
            ms.push_back(took);
        }
        std::sort(ms.begin(), ms.end());
        // The middle of nine sorted values: 9 / 2 is 4, the fifth smallest, so a few slow runs do
        // not shift the result. The last record goes along so that its ticket can be checked.
        return std::make_pair(last, ms[ms.size() / 2]);
    };
    // Measured before any login hangs, as the baseline for the ratio printed at the end.
    const auto [alone, aloneMs] = medianLogin();
    ASSERT_THAT(alone.ApiTicket, StartsWith("PVE:"));

    LogCapture log;  // the hung logins log their failure when the node goes away
    for (auto& config : hungConfigs) {
        asio::co_spawn(
            io,
            [record = &config, &hungFinished]() -> asio::awaitable<void> {
                auto login = [record] {
                    record->GenerateApiTicket();
                    return true;
                };
                co_await cg::runBlocking(std::move(login));
                ++hungFinished;
            },
            asio::detached);
    }
    // The second measurement means something only once all 50 requests are waiting at the node.
    ASSERT_TRUE(hung.waitForRequests(kHung)) << "not every hung login reached the node";

    const auto [beside, besideMs] = medianLogin();
    // Read right after the second median. Had even one hung login ended, this would be below 50,
    // and the healthy logins might have been waiting for it.
    const int stillHung = kHung - hungFinished.load();
    EXPECT_THAT(beside.ApiTicket, StartsWith("PVE:"));
    EXPECT_EQ(stillHung, kHung) << "the other login only finished after hung ones ended";

    hung.stop();  // the node goes away: every hung login fails now
    // At most 3000 waits of 10 ms, about 30 seconds, so that a login that never ends does not stop
    // the loop from ending.
    for (int i = 0; i < 3000 && hungFinished.load() < kHung; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The guard must go before the join: with it in place io.run() would not return, and join()
    // would wait forever.
    work.reset();
    ioThread.join();
    // Read after the I/O thread has ended, so the failure lines of the finished logins are in the
    // file.
    const auto lines = log.lines();
    EXPECT_EQ(hungFinished.load(), kHung);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return isErrorLine(l, kLoginFailed); }),
              kHung);
    // These records began without a ticket, and a failed login must not give them one.
    for (const auto& config : hungConfigs) EXPECT_EQ(config.ApiTicket, "");
    std::printf("login through the blocking pool, median of 9: alone %.2f ms; with %d hung logins in flight %.2f ms "
                "(ratio %.2f)\n",
                aloneMs, kHung, besideMs, besideMs / aloneMs);
}

// A figure for the report, not a limit: what one login costs on loopback.
TEST_F(PveTransport, LoginCostAgainstPveSim) {
    PveSim node;
    constexpr int kLogins = 200;
    std::vector<double> ms;
    for (int i = 0; i < kLogins; ++i) {
        VncConfig config = nodeRecord(node.port());
        // The clock covers the login alone, not the building of the record or the check.
        const auto start = Clock::now();
        config.GenerateApiTicket();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_THAT(config.ApiTicket, StartsWith("PVE:"));
    }
    std::sort(ms.begin(), ms.end());
    // With 200 sorted values the median is read at index 100 and the p90 at 200 * 9 / 10 = 180.
    std::printf("login against pve-sim over loopback TLS, %d logins: median %.2f ms, p90 %.2f ms, min %.2f ms\n",
                kLogins, ms[kLogins / 2], ms[kLogins * 9 / 10], ms.front());
}

}  // namespace
}  // namespace cg::pve
