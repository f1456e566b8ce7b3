// The HTTP front in-process: a real listening socket, real client sockets, and
// handlers that fail in the ways the front must survive.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/fault.hpp"
#include "http/recovery.hpp"
#include "http/request_log.hpp"
#include "log/logger.hpp"
#include "support/captured.hpp"

namespace {

namespace asio = boost::asio;
using cg::http::Context;

using cg::test::Captured;

// A client connection to the server under test; every read gives up after
// `timeout` seconds.
class Client {
public:
    explicit Client(unsigned short port, int timeoutSeconds = 5) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval tv{timeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `text` has arrived `times` times (or the connection ends, or the timeout).
    std::string readUntil(const std::string& text, int times = 1) {
        while (occurrences(text) < times) {
            if (!readMore()) break;
        }
        return received_;
    }
    // Reads until the server closes the connection: true, with everything it
    // sent in received(); false when it is still open at the timeout.
    bool closedByServer() {
        for (;;) {
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                received_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    const std::string& received() const { return received_; }

private:
    int occurrences(const std::string& text) const {
        int n = 0;
        for (auto at = received_.find(text); at != std::string::npos; at = received_.find(text, at + 1)) ++n;
        return n;
    }
    bool readMore() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_;
    std::string received_;
};

// Polls `condition` for up to five seconds.
template <class Condition>
bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Front : public testing::Test {
protected:
    // What a fixture below changes: the server's limits, and whether the
    // recovery layer stands between handlers and the connection.
    virtual cg::http::FrontLimits limits() const { return {}; }
    virtual bool recovers() const { return true; }

    void SetUp() override {
        cg::log::Init();
        router_.use(cg::http::requestLog("testhost"));
        if (recovers()) router_.use(cg::http::recovery());
        router_.get("/ok", [](Context& ctx) { return ctx.text(200, "OK"); });
        router_.get("/nothing", [](Context&) -> asio::awaitable<void> { co_return; });
        // The answer is made from temporaries that are gone before it is awaited.
        router_.get("/later", [](Context& ctx) -> asio::awaitable<void> {
            auto answer = ctx.respond(200, std::string("text/x-later"), std::string(5000, 'L'));
            co_await std::move(answer);
        });
        router_.get("/fault", [](Context&) -> asio::awaitable<void> {
            throw cg::Fault("crypto/cipher: input not full blocks");
            co_return;
        });
        router_.get("/reset", [](Context&) -> asio::awaitable<void> {
            throw cg::Fault(cg::Error{cg::ErrorKind::Closed,
                                      "write tcp 127.0.0.1:8080->127.0.0.1:1: write: connection reset by peer"});
            co_return;
        });
        router_.get("/late-fault", [](Context& ctx) -> asio::awaitable<void> {
            co_await ctx.text(202, "under way");
            throw std::runtime_error("after the answer");
        });
        // Takes the connection over as a WebSocket upgrade does, says whether the
        // request's head was given back, and closes.
        router_.get("/takeover", [](Context& ctx) -> asio::awaitable<void> {
            cg::http::HijackedConnection taken = ctx.hijack();
            const auto& left = ctx.request();
            const bool released = left.target().empty() && left.begin() == left.end();
            const std::string said = released ? "head released\n" : "head kept\n";
            co_await asio::async_write(taken.stream, asio::buffer(said), asio::as_tuple(asio::use_awaitable));
            taken.stream.close();
        });
        router_.get("/throw", [](Context&) -> asio::awaitable<void> {
            throw std::runtime_error("thrown past every layer");
            co_return;
        });
        server_ = std::make_unique<cg::http::Server>(io_, router_, nullptr, limits());
        ASSERT_TRUE(server_->listen(0).ok());
        server_->setAcceptHook([this](cg::http::tcp::socket&) {
            const int n = ++accepted_;
            if (n <= failingAccepts_) {
                if (n % 2) throw std::bad_alloc();
                throw std::runtime_error("no TLS state for this one");
            }
        });
        server_->start();
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        io_.stop();
        thread_.join();
    }

    // Sends `request` on a new connection and reads until the server closes it
    // (requests here carry "Connection: close") or a short timeout.
    std::string exchange(const std::string& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port and address have to be in network byte order.
        addr.sin_port = htons(server_->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Five seconds without data make recv fail, so a server that never closes slows a test
        // down but does not hang it.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        std::string out;
        char buf[4096];
        // Ends on 0, when the server has closed, and on -1, for a timeout or an error. What was
        // received up to then is returned in either case, so the caller's checks judge a partial
        // answer too.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    }
    static std::string get(const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    }

    asio::io_context io_;
    cg::http::Router router_;
    std::unique_ptr<cg::http::Server> server_;
    std::thread thread_;
    // The first this many accepted connections fail to be set up.
    std::atomic<int> failingAccepts_{0};
    std::atomic<int> accepted_{0};
};

TEST_F(Front, FaultInHandlerIsAnswered500WithReportOnStderr) {
    // The captures are set up before the request, so that everything written while it is served is
    // caught.
    Captured err(STDERR_FILENO), out(STDOUT_FILENO);
    const auto answer = exchange(get("/fault?secret=1"));
    // rfind with position 0 can only match at the start, so comparing the result with 0 means
    // "begins with".
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
    const auto report = err.text();
    EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
    EXPECT_NE(report.find("[Recovery] "), std::string::npos);
    EXPECT_NE(report.find(" panic recovered:\ncrypto/cipher: input not full blocks\n"), std::string::npos);
    EXPECT_EQ(report.find("secret"), std::string::npos);  // the request is never in a report
    // The colour reset and the newline are five bytes: escape, "[", "0", "m" and the line feed.
    // They close the red opened at the start of the report.
    EXPECT_EQ(report.substr(report.size() - 5), "\x1b[0m\n");
    const auto log = out.text();
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
    EXPECT_NE(log.find("statusCode=500"), std::string::npos) << log;
}

// When the peer is gone an error status would reach nobody, so the failure is only recorded: one
// plain message on stderr without the "[Recovery]" heading, and an error entry in the log.
TEST_F(Front, PeerGoneFailureIsRecordedNotAnswered) {
    Captured err(STDERR_FILENO), out(STDOUT_FILENO);
    const auto answer = exchange(get("/reset"));
    // No status was written by the recovery layer; the front completes the answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    const auto report = err.text();
    EXPECT_NE(report.find("write: connection reset by peer\x1b[0m\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("[Recovery]"), std::string::npos);
    const auto log = out.text();
    // The error list ends in a real newline, which the logger writes as a backslash and an n
    // inside the quoted msg, so the entry stays on one line.
    EXPECT_NE(log.find("level=error msg=\"Error #01: write tcp 127.0.0.1:8080->127.0.0.1:1: write: connection reset "
                       "by peer\\n\""),
              std::string::npos)
        << log;
}

// A status that has been sent cannot be taken back, so both the client and the log must still see
// 202 and not a 500.
TEST_F(Front, FailureAfterTheAnswerKeepsItsStatus) {
    Captured err(STDERR_FILENO), out(STDOUT_FILENO);
    const auto answer = exchange(get("/late-fault"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("under way"), std::string::npos);
    EXPECT_NE(out.text().find("statusCode=202"), std::string::npos);
}

// An empty answer still needs its Content-Length of 0, or the client could not tell where it ends;
// with no body there is no Content-Type.
TEST_F(Front, HandlerThatWritesNothingGivesEmpty200) {
    Captured out(STDOUT_FILENO);
    const auto answer = exchange(get("/nothing"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(answer.find("Content-Type"), std::string::npos);
    EXPECT_NE(out.text().find("dataLength=0"), std::string::npos);
}

TEST_F(Front, AnAnswerOwnsItsTextsUntilItIsWritten) {
    Captured out(STDOUT_FILENO);
    const auto answer = exchange(get("/later"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/x-later\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + std::string(5000, 'L')), std::string::npos);
}

// A connection taken over may stay open for hours: it gives the request's
// head back, and the request's log line still names the request.
TEST_F(Front, ATakenOverConnectionGivesItsHeadBackAndIsStillLogged) {
    Captured out(STDOUT_FILENO);
    const auto answer =
        exchange("GET /takeover?payload=" + std::string(600, 't') +
                 " HTTP/1.1\r\nHost: x\r\nUser-Agent: Tester/1.0 (a browser of a kind)\r\n"
                 "Referer: http://portal.example/consoles?vm=100\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n");
    EXPECT_EQ(answer, "head released\n");
    std::string line;
    ASSERT_TRUE(eventually([&] {
        const std::string log = out.text();
        const auto at = log.find("path=/takeover");
        if (at == std::string::npos) return false;
        const auto start = log.rfind('\n', at) + 1;  // npos + 1: the first line
        line = log.substr(start, log.find('\n', at) - start);
        return true;
    })) << out.text();
    EXPECT_NE(line.find("method=GET"), std::string::npos) << line;
    EXPECT_NE(line.find("userAgent=\"Tester/1.0 (a browser of a kind)\""), std::string::npos) << line;
    EXPECT_NE(line.find("referer=\"http://portal.example/consoles\""), std::string::npos) << line;
    EXPECT_NE(line.find("clientIP=192.0.2.7 "), std::string::npos) << line;
    EXPECT_NE(line.find(R"(\"GET /takeover\" 200)"), std::string::npos) << line;  // the message, quoted
    EXPECT_EQ(line.find("tttt"), std::string::npos) << line;                      // the token is not the path
}

TEST_F(Front, PipelinedRequestsAreAnsweredInOrder) {
    Captured out(STDOUT_FILENO);
    // All three requests go out in one send. Only the last asks for closing, which is what ends
    // the read in exchange().
    const std::string two = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + get("/ok");
    const auto answer = exchange(two);
    const auto first = answer.find("HTTP/1.1 200 OK");
    const auto second = answer.find("HTTP/1.1 200 OK", first + 1);
    const auto third = answer.find("HTTP/1.1 200 OK", second + 1);
    ASSERT_NE(third, std::string::npos) << answer;
    // The first body must come before the second status line. This fails if the answer to /nothing
    // overtakes the one to /ok.
    EXPECT_LT(answer.find("\r\n\r\nOK"), second);
}

TEST_F(Front, MalformedRequestsAreRefusedAndTheServerGoesOn) {
    Captured out(STDOUT_FILENO);
    const std::pair<std::string, std::string> cases[] = {
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},  // HTTP/1.1 without Host
        {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        // One header line past 64 KiB, in a head well under its 1 MiB.
        {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"GET /ok HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'N') + ": a\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& [request, status] : cases) {
        const auto answer = exchange(request);
        EXPECT_EQ(answer.rfind(status, 0), 0u) << answer.substr(0, 80);
    }
    // A client that leaves in the middle of its request.
    exchange("GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
    EXPECT_EQ(exchange(get("/ok")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Front, AcceptLoopGoesOnWhenSettingUpAConnectionFails) {
    Captured out(STDOUT_FILENO);
    failingAccepts_ = 2;
    for (int i = 0; i < 2; ++i) {
        Client refused(server_->port());
        EXPECT_TRUE(refused.closedByServer());
        EXPECT_EQ(refused.received(), "");
    }
    EXPECT_EQ(exchange(get("/ok")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(accepted_, 3);
    const auto log = out.text();
    EXPECT_NE(log.find("level=error msg=\"Failed to start serving a connection: std::bad_alloc\""), std::string::npos)
        << log;
}

// Limits of a second, and the recovery layer left out, so that what a handler
// raises reaches the connection itself.
class Bounded : public Front {
protected:
    cg::http::FrontLimits limits() const override {
        cg::http::FrontLimits limits;
        limits.headTimeout = std::chrono::seconds(1);
        return limits;
    }
    bool recovers() const override { return false; }
};

TEST_F(Bounded, AFailureNothingCatchesIsLoggedOnceAndClosesOnlyItsConnection) {
    Captured out(STDOUT_FILENO);
    Client client(server_->port());
    client.send(get("/throw"));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_EQ(client.received(), "");
    EXPECT_EQ(exchange(get("/ok")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const auto log = out.text();
    const std::string line =
        "level=error msg=\"Connection closed after an unexpected failure: thrown past every layer\"";
    const auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// However the next request's first byte arrived, its head has the deadline:
// after the wait between requests, or right behind the previous request.
TEST_F(Bounded, EveryHeadHasItsDeadlineFromItsFirstByte) {
    const std::string answered = "HTTP/1.1 200 OK\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"first head stalls", "GET /ok HTTP/1.1\r\nHo"},
        {"one byte behind a request", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nG"},
        {"half a head behind a request", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\n"},
        {"a body that never ends", "GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
        {"a chunked body that never ends", "GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
    };
    for (const auto& [what, bytes] : cases) {
        Client client(server_->port());
        client.send(bytes);
        EXPECT_TRUE(client.closedByServer()) << what;
        // Nothing was answered that was not asked for in full.
        const auto answers = client.received();
        const bool wholeRequestFirst = std::string(what).find("behind") != std::string::npos;
        EXPECT_EQ(answers.rfind(answered, 0) == 0, wholeRequestFirst) << what << ": " << answers;
        EXPECT_EQ(answers.find(answered, 1), std::string::npos) << what;
    }
    EXPECT_TRUE(eventually([&] { return server_->headBudget().inUse() == 0; }));
}

// A large head grows the connection's buffer; the request that follows it in
// the same bytes is charged for what it holds, not for that buffer.
TEST_F(Bounded, ABufferGrownByALargeHeadIsNotChargedToTheNextOne) {
    Client client(server_->port(), 10);
    client.send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(60000, 'a') + "\r\n" +
                "X-Fill: " + std::string(60000, 'b') + "\r\n\r\n" + "GET /ok HTTP/1.1\r\nHost: x\r\n\r\nG");
    EXPECT_EQ(client.readUntil("\r\n\r\nOK", 2).find("HTTP/1.1 200 OK"), 0u);
    ASSERT_TRUE(eventually([&] { return server_->headBudget().inUse() > 0; }));
    EXPECT_LE(server_->headBudget().inUse(), 8192u);
    EXPECT_TRUE(client.closedByServer());
}

class Proxied : public Front {
protected:
    cg::http::FrontLimits limits() const override {
        cg::http::FrontLimits limits;
        limits.headTimeout = std::chrono::seconds(1);
        limits.proxyProtocol = true;
        return limits;
    }
};

TEST_F(Proxied, TheHeaderNamesTheClientAndAConnectionWithoutOneIsClosed) {
    using namespace std::string_literals;
    const std::string v2Local = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;
    const std::string v2Tcp6 = "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"s + "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07"s +
                               std::string(16, '\0') + "\x9c\x40\x01\xbb"s;
    const std::pair<std::string, std::string> cases[] = {
        {"PROXY TCP4 203.0.113.9 192.0.2.1 5555 8080\r\n", "clientIP=203.0.113.9 "},
        {v2Tcp6, "clientIP=\"2001:db8::7\" "},
        {v2Local, "clientIP=127.0.0.1 "},  // the balancer's own check: the real peer
        {"PROXY UNKNOWN\r\n", "clientIP=127.0.0.1 "},
        {"", ""},                            // no header: closed unanswered
        {"PROXY TCP4 203.0.113.9\r\n", ""},  // a broken one too
        {"PROXY TCP4 203.0.113.9 192.0.2.1 5555 8080\n", ""},
    };
    for (const auto& [header, logged] : cases) {
        Captured out(STDOUT_FILENO);
        Client client(server_->port());
        client.send(header + get("/ok"));
        EXPECT_TRUE(client.closedByServer());
        if (logged.empty()) {
            EXPECT_EQ(client.received(), "") << header;
            EXPECT_EQ(out.text().find("clientIP="), std::string::npos) << header;
        } else {
            EXPECT_EQ(client.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
            EXPECT_TRUE(eventually([&] { return out.text().find(logged) != std::string::npos; })) << out.text();
        }
    }
    // A header that never comes is waited for no longer than a head.
    Client silent(server_->port());
    EXPECT_TRUE(silent.closedByServer());
}

}  // namespace
