// How the Proxmox calls travel: redirects, the TLS handshake bound, proxies
// (a real tinyproxy), the time limit, cancellation, and calls that hold no
// thread of their own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "pve/curl_driver.hpp"
#include "pve/http_client.hpp"
#include "pve/name_lookup.hpp"
#include "test_support.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {
namespace {

using json::ConvertToString;
using json::DynamicValue;
using types::VncConfig;

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

const char* const kLoginFailed = "Failed authenticating to PVE: ";

class PveTransport : public ::testing::Test {
protected:
    void SetUp() override { env.startClean(); }
    ScopedEnv env;
};

TEST_F(PveTransport, NineRedirectsAreFollowedAndTheTenthFails) {
    const std::string good = R"(\"data\":{\"ticket\":\"T\",\"CSRFPreventionToken\":\"C\"})";
    for (const int redirects : {1, 9, 10}) {
        for (const int status : {307, 308}) {  // both keep the POST and its form
            FakeNode node(R"({"/api2/json/access/ticket": {"redirects": )" + std::to_string(redirects) +
                          R"(, "redirect_status": )" + std::to_string(status) +
                          R"(, "content_type": "application/json", "body": "{)" + good + R"(}"}})");
            VncConfig config = nodeRecord(node.port());
            config.ApiTicket = "old";
            LogCapture log;
            runToEnd(config.GenerateApiTicket());
            const auto lines = log.lines();
            const auto requests = node.requests();
            const std::string label = std::to_string(redirects) + " redirects by " + std::to_string(status);
            if (redirects < 10) {
                EXPECT_THAT(lines, IsEmpty()) << label;
                EXPECT_EQ(config.ApiTicket, "T") << label;
                ASSERT_THAT(requests, SizeIs(redirects + 1)) << label;
                EXPECT_EQ(requests.back().body, "password=secret&username=root%40pam") << label;
            } else {
                ASSERT_THAT(lines, SizeIs(1)) << label;
                EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
                EXPECT_THAT(lines[0], HasSubstr("redirect")) << label;
                EXPECT_EQ(config.ApiTicket, "old") << label;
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
    runToEnd(config.GenerateApiTicket());
    const auto lines = log.lines();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_THAT(lines, SizeIs(1));
    // The handshake bound, not the 30-second connection bound, ended it.
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("TLS handshake timeout"));
    EXPECT_EQ(config.ApiTicket, "old");
    std::printf("stalled TLS handshake abandoned after %.1f s\n", seconds);
}

TEST_F(PveTransport, HttpsProxyCarriesTheCallsAndNoProxyBypassesIt) {
    PveSim node;
    Tinyproxy proxy;
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(node.port()) + " ";
    auto loginWorks = [&] {
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        runToEnd(config.GenerateVncTicket());
        return log.lines().empty() && !config.ApiTicket.empty() && !config.VncProxyTicket.empty();
    };

    env.set("HTTPS_PROXY", proxy.url());
    ASSERT_TRUE(loginWorks());
    auto connects = proxy.connects();
    ASSERT_THAT(connects, SizeIs(2));  // login and VNC proxy, each its own tunnel
    for (const auto& line : connects) EXPECT_THAT(line, HasSubstr(target));

    for (const char* exclusion : {"127.0.0.1", "localhost,127.0.0.1", "*"}) {
        env.set("NO_PROXY", exclusion);
        EXPECT_TRUE(loginWorks()) << exclusion;
        EXPECT_THAT(proxy.connects(), SizeIs(2)) << "NO_PROXY=" << exclusion << " still went through the proxy";
    }
    env.unset("NO_PROXY");
    env.set("no_proxy", "127.0.0.1");
    EXPECT_TRUE(loginWorks());
    EXPECT_THAT(proxy.connects(), SizeIs(2));
    env.unset("no_proxy");

    env.unset("HTTPS_PROXY");
    env.set("https_proxy", proxy.url());
    EXPECT_TRUE(loginWorks());
    EXPECT_THAT(proxy.connects(), SizeIs(4));
}

TEST_F(PveTransport, OnlyTheHttpsProxyVariablesChooseAProxy) {
    PveSim node;
    ConnectionCounter deadProxy;  // any use of it fails the call
    const std::string dead = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"}) env.set(name, dead);
    {
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        runToEnd(config.GenerateApiTicket());
        EXPECT_THAT(log.lines(), IsEmpty());
        EXPECT_THAT(config.ApiTicket, StartsWith("PVE:"));
        EXPECT_EQ(deadProxy.count(), 0);
    }
    // HTTPS_PROXY is used when set, and wins over https_proxy.
    env.set("HTTPS_PROXY", dead);
    env.set("https_proxy", "http://127.0.0.1:1");
    VncConfig config = nodeRecord(node.port());
    LogCapture log;
    runToEnd(config.GenerateApiTicket());
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_EQ(deadProxy.count(), 1) << lines[0];
}

// Runs calls on one io_context the way consoles do: many at once on one thread.
class OnOneIoThread {
public:
    OnOneIoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~OnOneIoThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context& io() { return io_; }

    // Starts a login of `config` (kept by the caller); `done` is raised when it ends.
    void startLogin(VncConfig& config, std::atomic<int>& done, asio::cancellation_slot slot = {}) {
        asio::co_spawn(io_, config.GenerateApiTicket(),
                       asio::bind_cancellation_slot(slot, [&done](std::exception_ptr raised) {
                           if (raised) {
                               try {
                                   std::rethrow_exception(raised);
                               } catch (const std::exception& e) {
                                   ADD_FAILURE() << "the call threw: " << e.what();
                               }
                           }
                           ++done;
                       }));
    }
    // Runs one login to its end on this thread.
    void login(VncConfig& config) {
        std::promise<void> finished;
        auto result = finished.get_future();
        asio::co_spawn(io_, config.GenerateApiTicket(), [&finished](std::exception_ptr) { finished.set_value(); });
        result.get();
    }
    // Descriptors libcurl holds on this thread's io_context.
    std::size_t curlSockets() {
        std::promise<std::size_t> answer;
        auto result = answer.get_future();
        asio::post(io_, [&] { answer.set_value(CurlDriver::of(io_.get_executor()).watchedSockets()); });
        return result.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Polls `done` until it holds (every 10 ms, `limit` at most); whether it did.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A node that reads the calls and never answers: every call ends at the API
// time limit with its log line, holding nothing afterwards; a login to another
// node goes through beside them on the same thread; and however many wait, by
// name or by address, the process gains no thread but Asio's one lookup thread.
TEST_F(PveTransport, HungCallsEndAtTheTimeLimitAndHoldNoThread) {
    constexpr int kHung = 40;
    const auto limit = std::chrono::seconds(2);
    setApiTimeLimit(limit);
    struct Restore {
        ~Restore() { setApiTimeLimit(kDefaultApiTimeLimit); }
    } restore;
    PveSim healthy;
    PveSim held({"--hold-api-calls"});
    OnOneIoThread calls;
    {
        VncConfig warmUp = nodeRecord(healthy.port(), "localhost");  // the driver and the lookup thread start here
        calls.login(warmUp);
        ASSERT_THAT(warmUp.ApiTicket, StartsWith("PVE:"));
    }
    LogCapture log;
    const std::size_t threadsBefore = threadCount();
    const std::size_t descriptorsBefore = openDescriptors();
    std::vector<VncConfig> hung;
    for (int i = 0; i < kHung; ++i) hung.push_back(nodeRecord(held.port(), i % 2 == 0 ? "localhost" : "127.0.0.1"));
    for (auto& config : hung) config.ApiTicket = "old";
    std::atomic<int> ended{0};
    const auto start = Clock::now();
    for (auto& config : hung) calls.startLogin(config, ended);
    std::size_t mostThreads = 0;
    const bool allHeld = eventually(
        [&] {
            mostThreads = std::max(mostThreads, threadCount());
            const auto lines = held.requests();
            return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" held"); }) ==
                   kHung;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(allHeld) << "not every call reached the node";

    VncConfig beside = nodeRecord(healthy.port(), "localhost");
    const auto besideStart = Clock::now();
    calls.login(beside);
    const double besideMs = std::chrono::duration<double, std::milli>(Clock::now() - besideStart).count();
    EXPECT_THAT(beside.ApiTicket, StartsWith("PVE:"));
    EXPECT_EQ(ended.load(), 0) << "a hung call ended before its time limit";

    ASSERT_TRUE(eventually([&] { return ended.load() == kHung; }, limit + std::chrono::seconds(20)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) {
                                return isErrorLine(l, kLoginFailed) &&
                                       l.find("timed out after 2s (PVE_API_TIMEOUT_SECONDS)") != std::string::npos;
                            }),
              kHung)
        << (lines.empty() ? "" : lines.front());
    for (const auto& config : hung) EXPECT_EQ(config.ApiTicket, "old");
    EXPECT_GE(seconds, 2.0);
    EXPECT_LE(mostThreads, threadsBefore) << "a call took a thread of its own";
    EXPECT_EQ(calls.curlSockets(), 0u);
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorsBefore; }, std::chrono::seconds(5)))
        << openDescriptors() << " descriptors open, " << descriptorsBefore << " before";
    std::printf(
        "%d hung calls ended after %.2f s (limit 2 s); threads %zu before, %zu at most; a login beside them "
        "took %.2f ms\n",
        kHung, seconds, threadsBefore, mostThreads, besideMs);
}

// A call whose caller gives up (the browser left) ends at once, logged, and
// gives its connection back.
TEST_F(PveTransport, ACancelledCallLetsGoAtOnce) {
    PveSim healthy;
    PveSim held({"--hold-api-calls"});
    OnOneIoThread calls;
    VncConfig warmUp = nodeRecord(healthy.port());
    calls.login(warmUp);
    LogCapture log;
    const std::size_t descriptorsBefore = openDescriptors();
    VncConfig config = nodeRecord(held.port());
    config.ApiTicket = "old";
    std::atomic<int> ended{0};
    asio::cancellation_signal leave;
    calls.startLogin(config, ended, leave.slot());
    ASSERT_TRUE(eventually([&] { return !held.requests().empty(); }, std::chrono::seconds(20)));
    const auto cancelled = Clock::now();
    asio::post(calls.io(), [&] { leave.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(eventually([&] { return ended.load() == 1; }, std::chrono::seconds(5)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count();
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("canceled"));
    EXPECT_EQ(config.ApiTicket, "old");
    EXPECT_EQ(calls.curlSockets(), 0u);
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorsBefore; }, std::chrono::seconds(5)));
    std::printf("cancelled call ended %.2f ms after its caller gave up\n", ms);
}

// Redirects are followed only to https: anything else fails the call before a
// connection is made there, so the password never goes out in clear.
TEST_F(PveTransport, RedirectsGoOnlyToHttps) {
    ConnectionCounter plain;
    const std::string port = std::to_string(plain.port());
    for (const std::string& location :
         {"http://127.0.0.1:" + port + "/api2/json/access/ticket", "HTTP://127.0.0.1:" + port + "/",
          "ftp://127.0.0.1:" + port + "/", "ws://127.0.0.1:" + port + "/"}) {
        for (const int status : {301, 307, 308}) {
            FakeNode node(R"({"/api2/json/access/ticket": {"status": )" + std::to_string(status) +
                          R"(, "headers": {"Location": ")" + location + R"("}}})");
            VncConfig config = nodeRecord(node.port());
            config.ApiTicket = "old";
            LogCapture log;
            runToEnd(config.GenerateApiTicket());
            const auto lines = log.lines();
            const std::string label = std::to_string(status) + " to " + location;
            ASSERT_THAT(lines, SizeIs(1)) << label;
            EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
            EXPECT_THAT(lines[0], HasSubstr("refused: only https addresses are followed")) << label;
            EXPECT_EQ(config.ApiTicket, "old") << label;
        }
    }
    EXPECT_EQ(plain.count(), 0) << "a redirect reached the plain listener";
}

// What a redirect carries on: 307 and 308 the POST and its form, 301/302/303 a
// bare GET; the caller's headers (ticket cookie, CSRF token) only to the
// scheme, host and port they were meant for. localhost and 127.0.0.1 are the
// same node here but not the same origin.
TEST_F(PveTransport, RedirectsCarryTheFormAndHeadersOnlyWhereTheyBelong) {
    struct Case {
        int status;
        const char* host;
        const char* method;
        bool form, authHeaders;
    };
    for (const Case c : {Case{307, "127.0.0.1", "POST", true, true}, Case{308, "localhost", "POST", true, false},
                         Case{303, "127.0.0.1", "GET", false, true}, Case{302, "localhost", "GET", false, false}}) {
        const std::string status = std::to_string(c.status);
        const std::string there = std::string("https://") + c.host + ":{port}";
        FakeNode node(R"({"/api2/json/access/ticket": {"status": )" + status + R"(, "headers": {"Location": ")" +
                      there +
                      R"(/moved-login"}},
            "/moved-login": {"content_type": "application/json",
                             "body": "{\"data\":{\"ticket\":\"T\",\"CSRFPreventionToken\":\"C\"}}"},
            "/api2/json/nodes/pve/qemu/100/vncproxy": {"status": )" +
                      status + R"(, "headers": {"Location": ")" + there +
                      R"(/moved-proxy"}},
            "/moved-proxy": {"content_type": "application/json", "body": "{\"data\":{\"ticket\":\"V\",\"port\":5900}}"}})");
        VncConfig config = nodeRecord(node.port());
        LogCapture log;
        runToEnd(config.GenerateVncTicket());
        const std::string label = std::to_string(c.status) + " to " + c.host;
        EXPECT_THAT(log.lines(), IsEmpty()) << label;
        EXPECT_EQ(config.ApiTicket, "T") << label;
        EXPECT_EQ(config.VncProxyTicket, "V") << label;
        const auto requests = node.requests();
        ASSERT_THAT(requests, SizeIs(4)) << label;
        const RecordedRequest& login = requests[1];
        const RecordedRequest& proxy = requests[3];
        EXPECT_EQ(login.path, "/moved-login") << label;
        EXPECT_EQ(login.method, c.method) << label;
        EXPECT_EQ(login.body, c.form ? "password=secret&username=root%40pam" : "") << label;
        EXPECT_EQ(proxy.path, "/moved-proxy") << label;
        if (c.authHeaders) {
            EXPECT_THAT(proxy.header("Cookie"), ElementsAre("PVEAuthCookie=T;")) << label;
            EXPECT_THAT(proxy.header("CSRFPreventionToken"), ElementsAre("C")) << label;
        } else {
            EXPECT_THAT(proxy.header("Cookie"), IsEmpty()) << label;
            EXPECT_THAT(proxy.header("CSRFPreventionToken"), IsEmpty()) << label;
        }
    }
}

// Which host libcurl will look up when a proxy is set: NO_PROXY entries match
// the host itself or a domain it lies in, "*" everything.
TEST(ProxyExclusions, MatchNamesAndTheirDomains) {
    struct Case {
        const char* list;
        const char* host;
        bool excluded;
    };
    for (const Case c :
         {Case{"", "pve.example", false}, Case{"*", "pve.example", true}, Case{"pve.example", "pve.example", true},
          Case{"example", "pve.example", true}, Case{".example", "pve.example", true},
          Case{"ample", "pve.example", false}, Case{"other, EXAMPLE", "pve.example", true},
          Case{"pve.example", "pve.example.", true}, Case{"pve.example.org", "pve.example", false},
          Case{"localhost,127.0.0.1", "127.0.0.1", true}, Case{"::1", "[::1]", true}, Case{"a b\tc", "c", true}}) {
        EXPECT_EQ(proxyExcludes(c.list, c.host), c.excluded) << '"' << c.list << "\" for " << c.host;
    }
}

// A call that cannot have a socket says the process is out of descriptors,
// not merely that it could not connect.
TEST_F(PveTransport, RunningOutOfDescriptorsIsNamed) {
    PveSim node;
    OnOneIoThread calls;
    VncConfig warmUp = nodeRecord(node.port());
    calls.login(warmUp);  // the driver of this io_context exists from here on
    ASSERT_THAT(warmUp.ApiTicket, StartsWith("PVE:"));

    LogCapture log;
    VncConfig config = nodeRecord(node.port());
    config.ApiTicket = "old";
    // Every descriptor the limit allows is taken (gaps filled) while the call runs.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = openDescriptors() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        fillers.push_back(fd);
    calls.login(config);
    for (const int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_TRUE(isErrorLine(lines[0], kLoginFailed)) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr("(the process is out of file descriptors)"));
    EXPECT_EQ(config.ApiTicket, "old");
}

// A figure for the report, not a limit: what one login costs on loopback, alone
// on a fresh io_context, and as the calls of one io_context (as a console's
// are), which resume the node's TLS sessions.
TEST_F(PveTransport, LoginCostAgainstPveSim) {
    PveSim node;
    constexpr int kLogins = 200;
    auto report = [](const char* what, std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        std::printf(
            "login against pve-sim over loopback TLS, %s, %d logins: median %.2f ms, p90 %.2f ms, min %.2f ms\n", what,
            kLogins, ms[kLogins / 2], ms[kLogins * 9 / 10], ms.front());
    };
    std::vector<double> fresh, shared;
    for (int i = 0; i < kLogins; ++i) {
        VncConfig config = nodeRecord(node.port());
        const auto start = Clock::now();
        runToEnd(config.GenerateApiTicket());
        fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_THAT(config.ApiTicket, StartsWith("PVE:"));
    }
    setTlsResumption(true);
    OnOneIoThread calls;
    for (int i = 0; i < kLogins; ++i) {
        VncConfig config = nodeRecord(node.port());
        const auto start = Clock::now();
        calls.login(config);
        shared.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_THAT(config.ApiTicket, StartsWith("PVE:"));
    }
    setTlsResumption(false);
    report("each on a fresh io_context", fresh);
    report("on one io_context (TLS sessions resumed)", shared);
}

}  // namespace
}  // namespace cg::pve
