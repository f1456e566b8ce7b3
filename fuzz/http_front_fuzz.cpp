// Arbitrary bytes from a client through the whole HTTP front, in-process: the
// head scanner and parser, body skipping, the router (routes, trailing-slash
// redirects, 404), the middleware (request log, recovery), the status and
// metrics endpoints, the WebSocket upgrade, and the response writer. The
// connection is an in-memory stream that hands the bytes over in pieces of a
// size the input chooses, so every split of a request is tried.
//
// Beyond memory errors (the sanitizers) it checks:
//  - what went back: a sequence of whole HTTP/1.x responses, each framed by
//    its Content-Length, where only the last may run to the end of the
//    connection (a refusal) or hand the connection over (a 101). A response
//    that broke this would let one client's bytes be read as another answer;
//  - that something went back when the client sent a whole head without a
//    body, or more than a head may hold: such a client is owed an answer, a
//    refusal at least, never a connection closed in silence;
//  - that nothing the connection's coroutine raises goes unseen: the front
//    runs without the guard that would log and swallow it, so it crashes here.
//
// Input: byte 0 picks the receive size (raised so that no input takes more than
// some 20,000 reads); the rest is what the client sends (up to 2 MiB, past the
// 1 MiB a head may hold: run with -max_len=2097152).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "http/recovery.hpp"
#include "http/request_log.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "metrics/console_metrics.hpp"
#include "metrics/prometheus.hpp"
#include "session/active_sockets.hpp"
#include "session/status_endpoint.hpp"
#include "ws/upgrade.hpp"

namespace {

namespace asio = boost::asio;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Front {
    cg::session::ActiveSockets registry;
    cg::http::Router router;
    cg::http::HeadBudget budget{64u << 20};
    asio::io_context io;

    Front() {
        router.use(cg::http::requestLog("fuzz"));
        router.use(cg::http::recovery());
        router.get("/ready", [](cg::http::Context& ctx) { return ctx.text(200, "OK"); });
        router.get("/status", cg::session::statusEndpoint(std::chrono::steady_clock::now(), registry));
        // The upgrade alone: a console would reach out to a node.
        router.get("/", [](cg::http::Context& ctx) -> asio::awaitable<void> {
            auto upgraded = co_await cg::ws::upgrade(ctx);
            if (upgraded) upgraded.value()->close();
        });
        cg::metrics::InitPrometheus(router, {.served = true});
    }
};

Front& front() {
    static Front f;
    return f;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
        if (startsWithIgnoringCase(text.substr(i), word)) return true;
    return false;
}

// Whether the client sent what must be answered: a whole first head with
// no body framing (so nothing else is awaited), or more than a head may hold
// without ever ending one. Decided without the front's own parser, so that a
// fault there cannot hide itself. One exception: a WebSocket upgrade with
// bytes behind it (frames sent before the 101) is closed unanswered.
bool owesAnAnswer(std::string_view in) {
    std::size_t start = 0;
    while (in.substr(start, 2) == "\r\n") start += 2;  // blank lines before a request are skipped
    const auto end = in.find("\r\n\r\n", start);
    if (end == std::string_view::npos) return in.size() > (std::size_t{1} << 20) + 8192;
    if (end > 1'000'000) return false;  // near the limit either way
    const std::string_view head = in.substr(start, end - start);
    if (containsIgnoringCase(head, "content-length") || containsIgnoringCase(head, "transfer-encoding")) return false;
    return !(containsIgnoringCase(head, "upgrade") && in.size() > end + 4);
}

// The responses are whole and framed; see the comment at the top.
void checkResponses(std::string_view out) {
    while (!out.empty()) {
        // The answer speaks the request's version: 1.0 or 1.1.
        check(out.substr(0, 9) == "HTTP/1.1 " || out.substr(0, 9) == "HTTP/1.0 ");
        const auto headEnd = out.find("\r\n\r\n");
        check(headEnd != std::string_view::npos);
        const std::string_view head = out.substr(0, headEnd + 2);
        const bool switching = out.substr(9, 4) == "101 ";
        std::size_t length = std::string_view::npos;
        for (std::size_t line = head.find("\r\n") + 2; line < head.size();) {
            const auto end = head.find("\r\n", line);
            const std::string_view field = head.substr(line, end - line);
            // No field may carry a line break of its own (response splitting).
            check(field.find('\n') == std::string_view::npos && field.find('\r') == std::string_view::npos);
            if (startsWithIgnoringCase(field, "content-length: ")) length = std::stoul(std::string(field.substr(16)));
            line = end + 2;
        }
        out.remove_prefix(headEnd + 4);
        if (switching || length == std::string_view::npos) {
            // The connection ends with this answer (or is handed over).
            check(switching ? out.empty() : true);
            return;
        }
        check(out.size() >= length);
        out.remove_prefix(length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The status endpoint needs a key.
    ::setenv("JWT_SIGN_KEY", "fuzz-key-0123456789abcdefghijklm", 1);
    // The request log writes a line per request: keep it, but not on the terminal.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    cg::log::Init();
    cg::metrics::consoleMetrics();
    front();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // At most some 20,000 pieces: every split of a request is still tried,
    // and a 2 MiB input handed over a byte at a time does not take the run's
    // time on reads of one byte each.
    const std::size_t chunk = std::max<std::size_t>(data[0] == 0 ? std::size_t{1} << 20 : data[0], size / 20000);
    auto exchange = std::make_shared<cg::net::MemoryStream::Exchange>();
    exchange->input.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    Front& f = front();
    f.io.restart();
    cg::net::Stream stream(cg::net::MemoryStream(f.io.get_executor(), exchange, chunk));
    auto connection =
        cg::http::serveConnectionRaising(std::move(stream), {f.router, f.budget, std::chrono::seconds(30)});
    asio::co_spawn(f.io, std::move(connection), [](std::exception_ptr raised) {
        if (!raised) return;
        try {
            std::rethrow_exception(raised);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the connection raised: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "the connection raised an exception of unknown type\n");
        }
        std::abort();
    });
    f.io.run();
    check(f.budget.inUse() == 0);  // every share given back
    if (owesAnAnswer(exchange->input)) check(!exchange->output.empty());
    // A HEAD answer announces a body it does not carry; without knowing which
    // request was one, the framing cannot be followed.
    if (exchange->input.find("HEAD") == std::string::npos) checkResponses(exchange->output);
    return 0;
}
