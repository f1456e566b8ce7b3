// cg-soak: many consoles through consolegate to an echoing node, opened and
// closed all the time, every message checked end to end, while the status and
// metrics endpoints are read continuously. Prints one JSON line of counts;
// exits 1 when a message was lost, duplicated or corrupted or a console broke.
//
//   cg-soak --url-base ws://127.0.0.1:8080/?payload= --tokens FILE --key KEY
//           [--consoles 1000] [--seconds 600] [--life-min 1] [--life-max 15]
//
// Each console sends bursts of 1 to 4 sequence-numbered messages (text or
// binary, 1 byte to 1 MiB, mostly small) and checks that each comes back
// whole, with its type, in order, before the next burst; a console lives a
// random time, then drains and closes (mostly with a close frame, sometimes by
// dropping the connection) and another one takes its place.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include "wire.hpp"

namespace {

using namespace cgbench;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string urlBase, key;
    std::vector<std::string> tokens;
    int consoles = 1000;
    double seconds = 600;
    double lifeMin = 1, lifeMax = 15;
} options;

struct Stats {
    // openFailures: the console could not be opened at all; badGateway: consolegate answered
    // 502 as documented for a node that failed to log in or dial (pve-sim overloaded).
    std::uint64_t opened = 0, openFailures = 0, badGateway = 0, closedGracefully = 0, closedAbruptly = 0, broken = 0;
    std::uint64_t sent = 0, received = 0, bytesSent = 0, lost = 0, duplicated = 0, corrupted = 0, wrongType = 0;
    std::uint64_t largest = 0;
    std::uint64_t statusPolls = 0, statusFailures = 0, metricsPolls = 0, metricsFailures = 0;
    double worstPollMs = 0;
    int live = 0, peakLive = 0;
    std::string firstProblem;
} stats;

asio::io_context io(1);
Clock::time_point deadline;

void problem(const std::string& text) {
    if (!stats.firstProblem.empty()) return;
    stats.firstProblem = text;
    for (char& ch : stats.firstProblem)
        if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = ' ';  // stays a JSON string
}

double uniform() { return static_cast<double>(nextRandom() >> 11) * (1.0 / 9007199254740992.0); }

// The message a console sends as number `seq`: its bytes follow from (console, seq)
// alone, so the echo can be checked without keeping more than the window.
struct Sent {
    std::uint64_t seq;
    std::uint8_t opcode;
    std::string payload;
};

Sent makeMessage(std::uint64_t console, std::uint64_t seq) {
    Sent m{seq, static_cast<std::uint8_t>(uniform() < 0.3 ? Text : Binary), {}};
    const double r = uniform();
    std::size_t size;
    if (r < 0.70)
        size = 1 + static_cast<std::size_t>(uniform() * 200);
    else if (r < 0.95)
        size = 200 + static_cast<std::size_t>(uniform() * 8000);
    else if (r < 0.99)
        size = 8192 + static_cast<std::size_t>(uniform() * 120000);
    else
        size = 131072 + static_cast<std::size_t>(uniform() * 917504);
    char head[40];
    const int n = std::snprintf(head, sizeof head, "S%08llx:%010llu:", static_cast<unsigned long long>(console),
                                static_cast<unsigned long long>(seq));
    m.payload.resize(size);
    std::uint64_t x = console * 0x9e3779b97f4a7c15ULL ^ (seq + 1) * 0xbf58476d1ce4e5b9ULL;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x >> 29;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        // Text stays printable ASCII (valid UTF-8); binary takes every byte value.
        m.payload[i] = m.opcode == Text ? static_cast<char>(' ' + (x >> 40) % 95) : static_cast<char>(x >> 40);
    }
    std::memcpy(m.payload.data(), head, std::min<std::size_t>(size, static_cast<std::size_t>(n)));
    return m;
}

// The sequence number a payload claims, when it is long enough to carry one.
std::optional<std::uint64_t> claimedSeq(const std::string& p) {
    if (p.size() < 21 || p[0] != 'S' || p[9] != ':' || p[20] != ':') return std::nullopt;
    return std::strtoull(p.substr(10, 10).c_str(), nullptr, 10);
}

asio::awaitable<void> sleepFor(double seconds) {
    asio::steady_timer t(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await t.async_wait(use_tuple);
}

std::uint64_t nextConsoleId = 1;

asio::awaitable<void> console() {
    const std::uint64_t id = nextConsoleId++;
    const auto target = parseUrl(options.urlBase + options.tokens[id % options.tokens.size()]);
    Client c;
    const bool opened = co_await openClient(io.get_executor(), *target, c);
    if (!opened) {
        if (c.error.find(" 502 ") != std::string::npos) {
            ++stats.badGateway;
        } else {
            ++stats.openFailures;
            problem("open failed: " + c.error);
        }
        co_return;
    }
    ++stats.opened;
    stats.peakLive = std::max(stats.peakLive, ++stats.live);
    const auto end =
        std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              options.lifeMin + uniform() * (options.lifeMax - options.lifeMin))));
    std::uint64_t seq = 0;
    bool ok = true;
    std::deque<Sent> window;
    std::string got;
    std::uint8_t opcode = 0;
    while (ok && Clock::now() < end) {
        const int burst = 1 + static_cast<int>(uniform() * 4);
        for (int i = 0; i < burst; ++i) {
            window.push_back(makeMessage(id, seq++));
            const bool sent = co_await c.writeMessage(window.back().opcode, window.back().payload);
            if (!sent) {
                ok = false;
                break;
            }
            ++stats.sent;
            stats.bytesSent += window.back().payload.size();
            stats.largest = std::max<std::uint64_t>(stats.largest, window.back().payload.size());
        }
        while (ok && !window.empty()) {
            const bool received = co_await c.readMessage(got, opcode);
            if (!received) {
                ok = false;
                break;
            }
            ++stats.received;
            const Sent& want = window.front();
            if (got == want.payload) {
                if (opcode != want.opcode) {
                    ++stats.wrongType;
                    problem("console " + std::to_string(id) + " message " + std::to_string(want.seq) +
                            " came back as another type");
                }
                window.pop_front();
                continue;
            }
            const auto claimed = claimedSeq(got);
            if (claimed && *claimed < want.seq) {
                ++stats.duplicated;  // an earlier message again: the expected one may still come
                problem("console " + std::to_string(id) + " got message " + std::to_string(*claimed) + " again");
            } else if (claimed && *claimed > want.seq && *claimed < seq) {
                // Later messages overtook it: everything before the claimed one is lost.
                while (!window.empty() && window.front().seq < *claimed) {
                    ++stats.lost;
                    window.pop_front();
                }
                problem("console " + std::to_string(id) + " lost message " + std::to_string(want.seq));
                if (!window.empty() && got == window.front().payload) window.pop_front();
            } else {
                ++stats.corrupted;
                problem("console " + std::to_string(id) + " message " + std::to_string(want.seq) + " corrupted (" +
                        std::to_string(got.size()) + " bytes for " + std::to_string(want.payload.size()) + ")");
                window.pop_front();
            }
        }
        if (ok) co_await sleepFor(uniform() * 0.2);
    }
    if (!ok) {
        ++stats.broken;
        stats.lost += window.size();
        problem("console " + std::to_string(id) + " ended early: " + c.error);
    } else if (uniform() < 0.8) {
        co_await c.closeGracefully();
        ++stats.closedGracefully;
    } else {
        c.stream->close();
        ++stats.closedAbruptly;
    }
    --stats.live;
}

// Keeps one console slot busy until the deadline: a new console as soon as one ends.
asio::awaitable<void> slot(double startDelay) {
    co_await sleepFor(startDelay);
    while (Clock::now() < deadline) {
        co_await console();
        if (stats.openFailures + stats.badGateway > 100 + stats.opened / 10)
            co_return;  // stop hammering a failing service
    }
}

// One plain HTTP GET on a fresh connection; the status code and body.
asio::awaitable<std::pair<int, std::string>> get(const std::string& path) {
    auto socket = co_await connectTo(io.get_executor(), "127.0.0.1", 8080);
    if (!socket) co_return std::make_pair(0, std::string());
    Stream s(std::move(*socket));
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
    const bool written = co_await s.writeAll(request);
    if (!written) co_return std::make_pair(0, std::string());
    std::string all;
    char chunk[16384];
    for (;;) {
        const std::size_t n = co_await s.readSome(chunk, sizeof chunk);
        if (n == 0) break;
        all.append(chunk, n);
        if (all.size() > (16u << 20)) break;
    }
    const auto sp = all.find(' ');
    const int status = sp == std::string::npos ? 0 : std::atoi(all.c_str() + sp + 1);
    const auto body = all.find("\r\n\r\n");
    co_return std::make_pair(status, body == std::string::npos ? std::string() : all.substr(body + 4));
}

// Reads /status (or /metrics) about four times a second until the deadline; a slow
// answer delays only its own endpoint's next read.
asio::awaitable<void> poller(bool status) {
    const std::string statusPath = "/status?key=" + urlEscape(options.key);
    while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        // Named before the await: g++ 12 destroys a conditional's temporary twice in co_await.
        const std::string path = status ? statusPath : std::string("/metrics");
        const std::pair<int, std::string> answer = co_await get(path);
        const int code = answer.first;
        const std::string& body = answer.second;
        stats.worstPollMs =
            std::max(stats.worstPollMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const bool good =
            code == 200 && body.find(status ? "\"activeSockets\"" : "vnc_proxy_current_sessions") != std::string::npos;
        if (status) {
            ++stats.statusPolls;
            if (!good) ++stats.statusFailures;
        } else {
            ++stats.metricsPolls;
            if (!good) ++stats.metricsFailures;
        }
        if (!good)
            problem((status ? std::string("/status") : std::string("/metrics")) + " answered " + std::to_string(code));
        co_await sleepFor(0.25);
    }
}

[[noreturn]] void usage() {
    std::cerr << "usage: cg-soak --url-base URL --tokens FILE --key KEY [--consoles N] [--seconds S]"
                 " [--life-min S] [--life-max S]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tokenFile;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--url-base")
            options.urlBase = value();
        else if (a == "--tokens")
            tokenFile = value();
        else if (a == "--key")
            options.key = value();
        else if (a == "--consoles")
            options.consoles = std::stoi(value());
        else if (a == "--seconds")
            options.seconds = std::stod(value());
        else if (a == "--life-min")
            options.lifeMin = std::stod(value());
        else if (a == "--life-max")
            options.lifeMax = std::stod(value());
        else
            usage();
    }
    std::ifstream in(tokenFile);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) options.tokens.push_back(line);
    if (options.urlBase.empty() || options.tokens.empty() || !parseUrl(options.urlBase + "x")) usage();
    signal(SIGPIPE, SIG_IGN);

    const auto t0 = Clock::now();
    deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    // Slots start over the first two seconds rather than all at once.
    for (int i = 0; i < options.consoles; ++i) asio::co_spawn(io, slot(2.0 * i / options.consoles), asio::detached);
    asio::co_spawn(io, poller(true), asio::detached);
    asio::co_spawn(io, poller(false), asio::detached);
    // Bounded whatever the service does: consoles get a minute after the deadline to drain.
    asio::steady_timer watchdog(io, deadline + std::chrono::seconds(60));
    bool timedOut = false;
    watchdog.async_wait([&](boost::system::error_code ec) {
        if (ec) return;
        timedOut = true;
        io.stop();
    });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await sleepFor(options.seconds + 0.5);
            while (stats.live > 0) co_await sleepFor(0.1);
            watchdog.cancel();
        },
        asio::detached);
    io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds + 62)));
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

    const bool bad = stats.lost || stats.duplicated || stats.corrupted || stats.wrongType || stats.broken ||
                     stats.openFailures || stats.sent != stats.received || stats.statusFailures ||
                     stats.metricsFailures || timedOut;
    std::printf(
        "{\"seconds\":%.1f,\"opened\":%llu,\"open_failures\":%llu,\"bad_gateway\":%llu,\"opens_per_s\":%.1f,\"peak_"
        "live\":%d,"
        "\"closed_gracefully\":%llu,\"closed_abruptly\":%llu,\"broken\":%llu,\"sent\":%llu,\"received\":%llu,"
        "\"bytes_sent\":%llu,\"largest\":%llu,\"lost\":%llu,\"duplicated\":%llu,\"corrupted\":%llu,"
        "\"wrong_type\":%llu,\"status_polls\":%llu,\"status_failures\":%llu,\"metrics_polls\":%llu,"
        "\"metrics_failures\":%llu,\"worst_poll_ms\":%.1f,\"timed_out\":%s,\"ok\":%s,\"first_problem\":\"%s\"}\n",
        elapsed, static_cast<unsigned long long>(stats.opened), static_cast<unsigned long long>(stats.openFailures),
        static_cast<unsigned long long>(stats.badGateway), static_cast<double>(stats.opened) / elapsed, stats.peakLive,
        static_cast<unsigned long long>(stats.closedGracefully), static_cast<unsigned long long>(stats.closedAbruptly),
        static_cast<unsigned long long>(stats.broken), static_cast<unsigned long long>(stats.sent),
        static_cast<unsigned long long>(stats.received), static_cast<unsigned long long>(stats.bytesSent),
        static_cast<unsigned long long>(stats.largest), static_cast<unsigned long long>(stats.lost),
        static_cast<unsigned long long>(stats.duplicated), static_cast<unsigned long long>(stats.corrupted),
        static_cast<unsigned long long>(stats.wrongType), static_cast<unsigned long long>(stats.statusPolls),
        static_cast<unsigned long long>(stats.statusFailures), static_cast<unsigned long long>(stats.metricsPolls),
        static_cast<unsigned long long>(stats.metricsFailures), stats.worstPollMs, timedOut ? "true" : "false",
        bad ? "false" : "true", stats.firstProblem.c_str());
    std::fflush(stdout);
    std::_Exit(bad ? 1 : 0);
}
