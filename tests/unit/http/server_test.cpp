// The HTTP front in-process: a real listening socket, real client sockets, and
// handlers that fail in the ways the front must survive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/fault.hpp"
#include "http/recovery.hpp"
#include "http/request_log.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "support/captured.hpp"

namespace {

namespace asio = boost::asio;
using cg::http::Context;

using cg::test::Captured;

// Runs a real server on its own thread for each test, while the test body acts as a blocking
// client through exchange(). Each test therefore gets its own port, router and io_context.
class Front : public testing::Test {
protected:
    void SetUp() override {
        cg::log::Init();
        // The request log goes in ahead of recovery. The fault test relies on the log line showing
        // the 500 that stands after recovery has dealt with the exception.
        router_.use(cg::http::requestLog("testhost"));
        router_.use(cg::http::recovery());
        router_.get("/ok", [](Context& ctx) { return ctx.text(200, "OK"); });
        router_.get("/nothing", [](Context&) -> asio::awaitable<void> { co_return; });
        router_.get("/fault", [](Context&) -> asio::awaitable<void> {
            throw cg::Fault("crypto/cipher: input not full blocks");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // be thrown by the call itself and not while the handler is awaited, which is the path
            // under test. The next handler does the same.
            co_return;
        });
        router_.get("/reset", [](Context&) -> asio::awaitable<void> {
            throw cg::http::NetworkError(
                {cg::ErrorKind::Closed, "write tcp 127.0.0.1:8080->127.0.0.1:1: write: connection reset by peer"});
            co_return;
        });
        // The answer is awaited first and the exception follows, so by then the status has already
        // been given.
        router_.get("/late-fault", [](Context& ctx) -> asio::awaitable<void> {
            co_await ctx.text(202, "under way");
            throw std::runtime_error("after the answer");
        });
        server_ = std::make_unique<cg::http::Server>(io_, router_, nullptr);
        // Port 0 lets the system choose a free port, so runs do not collide; exchange() asks the
        // server which one it got.
        ASSERT_TRUE(server_->listen(0).ok());
        server_->start();
        // Started last, when the routes are registered and the listener is open, because from here
        // on the handlers run on this other thread.
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The listener keeps run() busy, so without stop() the join would wait forever. The join
        // must come before the members are destroyed, as destroying a joinable std::thread ends
        // the process.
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

    // Members are destroyed in reverse order, so the server goes before the router and the
    // io_context it was built with. Keep this order.
    asio::io_context io_;
    cg::http::Router router_;
    std::unique_ptr<cg::http::Server> server_;
    std::thread thread_;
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
    // The big header value is 2 << 20, or 2097152 bytes, and must be refused for its size with 431
    // instead of being collected without end.
    const std::pair<std::string, std::string> cases[] = {
        {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /ok HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},  // HTTP/1.1 without Host
        {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& [request, status] : cases) {
        const auto answer = exchange(request);
        EXPECT_EQ(answer.rfind(status, 0), 0u) << answer.substr(0, 80);
    }
    // A client that leaves in the middle of its request.
    exchange("GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\npartial");
    // The request before this one announced 100 body bytes and brought 7. A normal answer here
    // shows that neither it nor the refused ones stopped the server.
    EXPECT_EQ(exchange(get("/ok")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
