// cg-loadgen: WebSocket clients as a browser's noVNC opens them (masked
// frames, one frame per message, the "binary" subprotocol), driving a relay
// and the benchmark backend behind it. Prints one JSON line of results.
//
//   cg-loadgen TEST --url ws://127.0.0.1:8080/?payload=TOKEN [options]
//
// Tests (the backend's hello chooses its side, see backend.cpp):
//   up     --conns N --size B --seconds S   messages toward a sink; the window ends when
//                                           the sink has acknowledged every byte
//   down   --conns N --size B --seconds S   a source sends messages of B bytes; bytes read in S
//   rtt    --conns N --size B --seconds S   each console sends B bytes and waits for them back
//   check [--binary-only]                   echo, sink and source answers checked byte for byte
//                                           (--binary-only: no text messages, for relays that refuse them)
//   idle   --conns N --concurrency C        opens N consoles, prints, holds them until a line
//                                           on standard input or --hold seconds, exits
//   setup  --count N                        N consoles one after another; time to the 101
// Options:
//   --login HOST:PORT   log in to the node first (the direct dial: no relay in between)
//   --watch NAME=PID    CPU-seconds of that process and its descendants over the window
//   --count N           at most N messages / round trips per console (default unbounded)
//   --timeout S         give up after S seconds in all (default: seconds + 60)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "wire.hpp"

namespace {

using namespace cgbench;
// A cancelled timer reports its error as a value rather than an exception; Workers uses
// cancellation as its normal way to wake a waiter.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string test;
    Target target;
    std::optional<std::pair<std::string, unsigned short>> loginAt;
    int conns = 1;
    // 0 leaves the choice to the test: 65536 for up and down, 64 for rtt.
    std::size_t size = 0;
    double seconds = 5;
    // Negative means no limit; setup opens 100 consoles unless this is above zero.
    long count = -1;
    // How many consoles openAll dials at the same time, not how many stay open.
    int concurrency = 50;
    double hold = 120;
    // Zero or less is replaced in main by seconds + 60.
    double timeout = 0;
    bool binaryOnly = false;
    // Pairs of the label used in the JSON and the process id.
    std::vector<std::pair<std::string, int>> watches;
};

// Filled in by main before io runs and only read from then on.
Options options;
// One thread runs this context. Coroutines change hands only at a co_await, so the tests share
// plain counters without atomics or locks.
asio::io_context io(1);

// Padded with spaces to the 32 bytes that the backend's parseHello requires; a longer text would
// be cut to that length.
std::string hello(std::string_view text) {
    std::string h(text);
    h.resize(32, ' ');
    return h;
}

// The bytes in the form of VNC client messages (one SetEncodings with as many
// encodings as fill the size), so a relay that reads VNC, as consolegate's
// recording does, meets normal console traffic; to other relays they are bytes.
std::string vncShaped(std::string payload) {
    const std::size_t encodings = payload.size() >= 4 ? (payload.size() - 4) / 4 : 0;
    // The number of encodings has to fit 16 bits, so the largest payload shaped is 4 + 4 * 65535 =
    // 262144 bytes. Sizes beyond that, or not divisible by 4, pass unchanged. The length stays the
    // same in every case, so the tests can count on it.
    if (payload.size() >= 4 && payload.size() % 4 == 0 && encodings <= 0xFFFF) {
        payload[0] = 2;
        payload[1] = 0;
        // High byte first, as VNC sends numbers. A 65536-byte payload has 16383 (0x3FFF) encodings
        // and begins 2, 0, 0x3F, 0xFF.
        payload[2] = static_cast<char>(encodings >> 8);
        payload[3] = static_cast<char>(encodings & 0xFF);
    }
    return payload;
}

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU of the watched processes, this process and the machine over a window.
struct Window {
    Clock::time_point t0;
    MachineCpu m0;
    double self0 = 0;
    // Starting values, one for each entry of options.watches in the same order.
    std::vector<double> w0;
    double seconds = 0;
    // A run of JSON fields without outer braces, ready for a test to append to its own.
    std::string json;

    // The clock is read last, so the time spent looking up the processes falls outside the window.
    void start() {
        w0.clear();
        for (const auto& [name, pid] : options.watches) w0.push_back(treeCpuSeconds(pid));
        self0 = processCpuSeconds(getpid());
        m0 = machineCpu();
        t0 = Clock::now();
    }
    // Mirrors start(): the clock is read first, then the CPU counters, and each figure is the
    // difference from its starting value. Call it once the measured work has ended and before
    // closing consoles, so the teardown is not counted.
    void stop() {
        seconds = secondsSince(t0);
        const MachineCpu m1 = machineCpu();
        std::ostringstream o;
        o << "\"window\":" << seconds << ",\"cpu\":{";
        for (std::size_t i = 0; i < options.watches.size(); ++i) {
            // The comma at the end is always right, because the loadgen's own entry follows.
            o << "\"" << options.watches[i].first << "\":" << treeCpuSeconds(options.watches[i].second) - w0[i] << ",";
        }
        o << "\"loadgen\":" << processCpuSeconds(getpid()) - self0 << ",\"machine_busy\":" << m1.busy - m0.busy
          << ",\"machine_total\":" << m1.total - m0.total << ",\"cores\":" << sysconf(_SC_NPROCESSORS_ONLN) << "}";
        json = o.str();
    }
};

// Opens one console, with a login of its own if --login was given, so every console then carries
// its own ticket. On a failed login c.error is set and openClient is never reached, which leaves c
// without a connection.
asio::awaitable<bool> open(Client& c) {
    std::map<std::string, std::string> headers;
    if (options.loginAt) {
        auto l =
            co_await login(io.get_executor(), options.loginAt->first, options.loginAt->second, "root@pam", "secret");
        if (!l) {
            c.error = "login failed";
            co_return false;
        }
        headers["Cookie"] = "PVEAuthCookie=" + urlEscape(l->ticket);
        headers["CSRFPreventionToken"] = l->csrf;
    }
    co_return co_await openClient(io.get_executor(), options.target, c, headers);
}

// The coroutines a test spawns, and a wait for the last of them to end. co_spawn
// may start a worker at once, inside the call, so all of them may have ended
// before the wait begins: then there is nothing to wait for.
class Workers {
public:
    // Call it before the co_spawn it accounts for: a worker may run to its end inside that call
    // and would otherwise take the count below zero.
    void add(int n = 1) { running_ += n; }
    void ended() {
        // Cancelling wakes a wait already in progress and does nothing if there is none. The count
        // may touch zero between two spawns, and that is harmless because nobody waits yet.
        if (--running_ == 0) last_.cancel();
    }
    asio::awaitable<void> all() {
        // Without the check, a wait begun after the last worker ended would have missed the cancel
        // and never wake.
        if (running_ > 0) co_await last_.async_wait(use_tuple);
    }

private:
    int running_ = 0;
    // Never expires by itself; it serves as an event that cancel() fires.
    asio::steady_timer last_{io, Clock::time_point::max()};
};

// Opens options.conns consoles, `concurrency` at a time.
asio::awaitable<std::vector<std::shared_ptr<Client>>> openAll(int n, int& failed, std::string& firstError) {
    // Each console has its own slot, so the workers can finish in any order; slots of failed
    // consoles stay null until they are erased below.
    std::vector<std::shared_ptr<Client>> all(static_cast<std::size_t>(n));
    std::size_t next = 0;
    // With fewer consoles than --concurrency, one worker per console is enough.
    const int concurrent = std::min(n, options.concurrency);
    Workers workers;
    workers.add(concurrent);
    for (int w = 0; w < concurrent; ++w) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (next < all.size()) {
                    // No co_await lies between the loop's check and this increment, so two workers
                    // can never take the same index.
                    const std::size_t i = next++;
                    auto c = std::make_shared<Client>();
                    const bool opened = co_await open(*c);
                    if (opened) {
                        all[i] = c;
                    } else {
                        ++failed;
                        // Only the first reason is kept; when many consoles fail, the rest are
                        // counted in failed.
                        if (firstError.empty()) firstError = c->error;
                    }
                }
                workers.ended();
            },
            asio::detached);
    }
    // The workers hold references to this coroutine's locals, so it must not return before the
    // last one has ended.
    co_await workers.all();
    // Callers get only the consoles that opened, so the result can be shorter than n.
    std::erase(all, nullptr);
    co_return all;
}

// fields is the inside of a JSON object without braces. The text is not escaped here.
void print(const std::string& fields) {
    std::printf("{\"test\":\"%s\",%s}\n", options.test.c_str(), fields.c_str());
    std::fflush(stdout);
}

// Reads 8-byte little-endian acknowledgements from a byte stream of messages.
struct AckParser {
    // The 0 to 7 bytes of an acknowledgement whose rest has not arrived yet.
    std::string pending;
    std::uint64_t last = 0;
    // Message boundaries mean nothing here, as a relay from a byte stream may split or join the
    // acknowledgements. After 12 bytes one number is read and 4 bytes wait for the next call.
    void feed(std::string_view bytes) {
        pending.append(bytes);
        std::size_t at = 0;
        for (; at + 8 <= pending.size(); at += 8) {
            std::uint64_t v = 0;
            // Goes from the last byte, the most significant, down to the first, undoing the
            // backend's ackBytes.
            for (int i = 7; i >= 0; --i)
                v = (v << 8) | static_cast<std::uint8_t>(pending[at + static_cast<std::size_t>(i)]);
            // Each acknowledgement is a running total, so the highest stands for all before it and
            // nothing needs adding up.
            last = std::max(last, v);
        }
        pending.erase(0, at);
    }
};

asio::awaitable<void> sleepFor(double seconds) {
    asio::steady_timer t(io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await t.async_wait(use_tuple);
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<int> testUp() {
    const std::size_t size = options.size ? options.size : 65536;
    int failed = 0;
    std::string error;
    auto clients = co_await openAll(options.conns, failed, error);
    if (failed) {
        print("\"error\":\"" + error + "\"");
        co_return 1;
    }
    const std::string greeting = hello("cgbench sink");
    // The hello is not part of the sink's count, so the acknowledged total compares directly with
    // the payload bytes sent after it.
    for (auto& c : clients) co_await c->writeMessage(Binary, greeting);
    // Gives the hellos time to pass through the relay before the window starts.
    co_await sleepFor(0.2);
    std::string payload(size, 'u');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // Only the first four bytes can change, so the sink still counts size bytes for each message.
    payload = vncShaped(std::move(payload));
    Window w;
    w.start();
    const auto deadline =
        w.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t totalSent = 0;
    Workers workers;
    for (auto& c : clients) {
        // Two for each console: one coroutine writes, the other reads the acknowledgements.
        // Reading at the same time keeps them from piling up in the relay.
        workers.add(2);
        // Shared by the two coroutines of one console, and owned by both because either may end
        // first.
        auto sent = std::make_shared<std::uint64_t>(0);
        auto writing = std::make_shared<bool>(true);
        asio::co_spawn(
            io,
            [&, c, sent, writing]() -> asio::awaitable<void> {
                std::string frame;
                for (long i = 0; options.count < 0 || i < options.count; ++i) {
                    // Checked before each message, so a message begun in time is still written to
                    // the end and counted.
                    if (Clock::now() >= deadline) break;
                    frame.clear();
                    // Client frames are masked, so the frame is built anew for each message; that
                    // work shows up in the loadgen's own CPU figure.
                    appendFrame(frame, Binary, payload, true);
                    const bool written = co_await c->stream->writeAll(frame);
                    if (!written) break;
                    *sent += size;
                    totalSent += size;
                }
                *writing = false;
                workers.ended();
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&, c, sent, writing]() -> asio::awaitable<void> {
                AckParser acks;
                std::string message;
                std::uint8_t opcode;
                // While the writer is active the total is still growing. Once it has stopped, the
                // reader goes on until the sink has confirmed all of it, or the connection ends.
                while (*writing || acks.last < *sent) {
                    const bool received = co_await c->readMessage(message, opcode);
                    if (!received) break;
                    acks.feed(message);
                }
                workers.ended();
            },
            asio::detached);
    }
    co_await workers.all();
    // Taken after the readers have ended, so the bytes still in flight at the deadline add their
    // time to the window. Dividing bytes by the window then gives a delivered rate, not one of
    // filling buffers.
    w.stop();
    for (auto& c : clients) c->stream->close();
    std::ostringstream o;
    o << "\"conns\":" << clients.size() << ",\"size\":" << size << ",\"bytes\":" << totalSent << "," << w.json;
    print(o.str());
    co_return 0;
}

asio::awaitable<int> testDown() {
    const std::size_t size = options.size ? options.size : 65536;
    int failed = 0;
    std::string error;
    auto clients = co_await openAll(options.conns, failed, error);
    if (failed) {
        print("\"error\":\"" + error + "\"");
        co_return 1;
    }
    Window w;
    // Starts before the hellos are sent, because a source begins to send as soon as its hello
    // arrives.
    w.start();
    const std::string greeting = hello("cgbench source " + std::to_string(size));
    for (auto& c : clients) co_await c->writeMessage(Binary, greeting);
    const auto deadline =
        w.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::uint64_t total = 0, messages = 0;
    Workers workers;
    asio::steady_timer stopper(io, deadline);
    // A reader that waits for a frame would not notice the deadline by itself; closing the streams
    // makes its read fail and lets it end.
    stopper.async_wait([&](auto) {
        for (auto& c : clients) c->stream->close();
    });
    for (auto& c : clients) {
        workers.add();
        asio::co_spawn(
            io,
            [&, c]() -> asio::awaitable<void> {
                FrameHeader h;
                std::string control;
                while (Clock::now() < deadline) {
                    control.clear();
                    const bool framed = co_await c->reader.next(*c->stream, h, &control, false);
                    if (!framed) break;
                    // Bytes are counted frame by frame and messages by their final frame, so a
                    // message that a relay splits into three frames still counts once. The lengths
                    // come from the headers, without a look at the payload.
                    if (h.opcode < 8) {
                        total += h.length;
                        if (h.fin) ++messages;
                    }
                }
                workers.ended();
            },
            asio::detached);
    }
    co_await workers.all();
    w.stop();
    stopper.cancel();
    std::ostringstream o;
    o << "\"conns\":" << clients.size() << ",\"size\":" << size << ",\"bytes\":" << total
      << ",\"messages\":" << messages << "," << w.json;
    print(o.str());
    co_return 0;
}

asio::awaitable<int> testRtt() {
    const std::size_t size = options.size ? options.size : 64;
    int failed = 0;
    std::string error;
    auto clients = co_await openAll(options.conns, failed, error);
    if (failed) {
        print("\"error\":\"" + error + "\"");
        co_return 1;
    }
    const std::string greeting = hello("cgbench echo");
    for (auto& c : clients) co_await c->writeMessage(Binary, greeting);
    // The default 64 bytes hold (64 - 4) / 4 = 15 encodings, so the message begins 2, 0, 0, 15.
    const std::string payload = vncShaped(std::string(size, 'r'));
    // Warm-up: buffers, TLS state and caches of every hop.
    for (auto& c : clients) {
        std::string m;
        std::uint8_t op;
        // 20 round trips on each console, one console after another and before the window starts,
        // so none of them enters the samples.
        for (int i = 0; i < 20; ++i) {
            co_await c->writeMessage(Binary, payload);
            std::size_t got = 0;
            // Counts bytes rather than messages, for the same reason as in the measured loop.
            while (got < size) {
                const bool received = co_await c->readMessage(m, op);
                if (!received) break;
                got += m.size();
            }
        }
    }
    std::vector<double> samples;
    // Also the limit on samples: the loop below stores one only while there is spare capacity, so
    // the vector never reallocates during the measurement.
    samples.reserve(1 << 20);
    std::uint64_t trips = 0;
    int broken = 0;
    Window w;
    w.start();
    const auto deadline =
        w.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    Workers workers;
    for (auto& c : clients) {
        workers.add();
        asio::co_spawn(
            io,
            [&, c]() -> asio::awaitable<void> {
                std::string frame, m;
                std::uint8_t op;
                // One message is under way per console at a time, so the sample is the latency of
                // a single exchange and more load comes only from more consoles.
                for (long i = 0; (options.count < 0 || i < options.count) && Clock::now() < deadline; ++i) {
                    // Taken before the frame is built, so masking it is part of the sample.
                    const auto t0 = Clock::now();
                    frame.clear();
                    appendFrame(frame, Binary, payload, true);
                    const bool written = co_await c->stream->writeAll(frame);
                    if (!written) {
                        // A failed write or read ends this console only. The others go on, and the
                        // final status reports the failure.
                        ++broken;
                        break;
                    }
                    std::size_t got = 0;  // a byte-stream hop may split or join the echo
                    bool ok = true;
                    while (got < size) {
                        ok = co_await c->readMessage(m, op);
                        if (!ok) break;
                        got += m.size();
                    }
                    if (!ok) {
                        ++broken;
                        break;
                    }
                    // Past 1048576 samples the trips are still counted, but the percentiles
                    // describe the earlier ones only. Stored in microseconds.
                    if (samples.size() < samples.capacity()) samples.push_back(secondsSince(t0) * 1e6);
                    ++trips;
                }
                workers.ended();
            },
            asio::detached);
    }
    co_await workers.all();
    w.stop();
    for (auto& c : clients) c->stream->close();
    // The percentiles are taken by position in this order.
    std::sort(samples.begin(), samples.end());
    std::ostringstream o;
    o << "\"conns\":" << clients.size() << ",\"size\":" << size << ",\"round_trips\":" << trips
      << ",\"broken\":" << broken << ",\"p50_us\":" << quantile(samples, 0.5)
      << ",\"p99_us\":" << quantile(samples, 0.99) << "," << w.json;
    print(o.str());
    co_return broken ? 1 : 0;
}

// Byte-for-byte checks of the three backend modes through the relay.
asio::awaitable<int> testCheck() {
    std::vector<std::string> problems;
    // Records a problem and lets the checks go on, so one run can report several.
    auto fail = [&](std::string p) { problems.push_back(std::move(p)); };
    {
        Client c;
        const bool opened = co_await open(c);
        if (!opened) {
            print("\"error\":\"" + c.error + "\"");
            co_return 1;
        }
        const std::string greeting = hello("cgbench echo");
        co_await c.writeMessage(Binary, greeting);
        // The sizes sit on the edges of the frame length encoding: 125 is the last to fit the
        // short form, 126 the first with a 16-bit length, 65535 the last of those and 65536 the
        // first with a 64-bit length. 4095 and 4097 lie on either side of 4096.
        for (const std::size_t size : {1, 64, 125, 126, 4095, 4097, 65535, 65536, 300000}) {
            for (const std::uint8_t type : {Binary, Text}) {
                if (type == Text && options.binaryOnly) continue;
                std::string payload(size, '\0');
                // Gives characters from 'A' to 'y', all ASCII, so the same bytes are valid in a
                // text message. The size shifts the pattern: at 64 bytes it begins with 'H' and
                // 'O' (64 % 57 = 7, 71 % 57 = 14). A shifted or repeated piece therefore shows up
                // in the comparison.
                for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('A' + (i * 7 + size) % 57);
                const bool sent = co_await c.writeMessage(type, payload);
                if (!sent) fail("echo write failed");
                std::string got, m;
                std::uint8_t op = 0;
                bool typeKept = true;
                while (got.size() < size) {
                    const bool received = co_await c.readMessage(m, op);
                    if (!received) break;
                    // Every piece of a split echo must have the type that was sent.
                    typeKept = typeKept && op == type;
                    got += m;
                }
                if (got != payload) fail("echo of " + std::to_string(size) + " bytes differs");
                if (!typeKept)
                    fail("echo of a " + std::string(type == Text ? "text" : "binary") + " message of " +
                         std::to_string(size) + " bytes came back as another type");
            }
        }
        c.stream->close();
    }
    {
        Client c;
        co_await open(c);
        const std::string greeting = hello("cgbench sink");
        co_await c.writeMessage(Binary, greeting);
        std::uint64_t sent = 0;
        // Sizes grow from 1000 to 118039 bytes, 2380780 in all. That is more than two of the
        // sink's 1 MiB steps and no multiple of one, so the last part is confirmed only once the
        // sink has run dry.
        for (int i = 0; i < 40; ++i) {
            const std::string payload(static_cast<std::size_t>(1000 + i * 3001), 'k');
            co_await c.writeMessage(Binary, payload);
            sent += payload.size();
        }
        AckParser acks;
        std::string m;
        std::uint8_t op;
        while (acks.last < sent) {
            const bool received = co_await c.readMessage(m, op);
            if (!received) break;
            acks.feed(m);
        }
        // The loop above also ends on a total that is too high, so this tests for equality and not
        // just for enough.
        if (acks.last != sent)
            fail("sink acknowledged " + std::to_string(acks.last) + " of " + std::to_string(sent) + " bytes");
        c.stream->close();
    }
    {
        Client c;
        co_await open(c);
        const std::string greeting = hello("cgbench source 10000");
        co_await c.writeMessage(Binary, greeting);
        std::string m;
        std::uint8_t op;
        std::uint64_t got = 0;
        // One million bytes, which is 100 messages of the size asked for; the source would go on,
        // and closing the stream ends it.
        while (got < 1000000) {
            const bool received = co_await c.readMessage(m, op);
            if (!received) break;
            if (m.find_first_not_of('s') != std::string::npos) {
                fail("source bytes differ");
                // The faulty message is not added to got, so the check for an early end below
                // reports a problem as well.
                break;
            }
            got += m.size();
        }
        if (got < 1000000) fail("source ended after " + std::to_string(got) + " bytes");
        c.stream->close();
    }
    std::string list;
    for (const auto& p : problems) list += (list.empty() ? "\"" : ",\"") + p + "\"";
    print("\"ok\":" + std::string(problems.empty() ? "true" : "false") + ",\"problems\":[" + list + "]");
    co_return problems.empty() ? 0 : 1;
}

asio::awaitable<int> testIdle() {
    int failed = 0;
    std::string error;
    const auto t0 = Clock::now();
    // The consoles stay open for as long as this vector lives, which is until the hold below is
    // over. Failures do not stop the test; they are reported, and the consoles that opened are
    // held.
    auto clients = co_await openAll(options.conns, failed, error);
    std::ostringstream o;
    o << "\"opened\":" << clients.size() << ",\"failed\":" << failed << ",\"seconds\":" << secondsSince(t0)
      << ",\"error\":\"" << error << "\"";
    // Printed before the hold, so whoever reads the line knows the consoles are open and can
    // measure them.
    print(o.str());
    // Hold them until told (a line or the end of standard input) or --hold passes.
    pollfd p{0, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(options.hold * 1000));
    co_return failed ? 1 : 0;
}

asio::awaitable<int> testSetup() {
    const long n = options.count > 0 ? options.count : 100;
    std::vector<double> samples;
    int failed = 0;
    std::string error;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    // Ends at whichever comes first, the number of consoles or --seconds, so a slow relay yields
    // fewer samples rather than a longer run.
    for (long i = 0; i < n && Clock::now() < deadline; ++i) {
        Client c;
        // Each console is dialled from scratch, and with --login the time of that login is part of
        // the sample.
        const auto t0 = Clock::now();
        const bool opened = co_await open(c);
        if (opened) {
            samples.push_back(secondsSince(t0) * 1e3);
        } else {
            ++failed;
            if (error.empty()) error = c.error;
        }
        // After a failed login there is no stream to close.
        if (c.stream) c.stream->close();
    }
    std::sort(samples.begin(), samples.end());
    std::ostringstream o;
    o << "\"consoles\":" << samples.size() << ",\"failed\":" << failed << ",\"p50_ms\":" << quantile(samples, 0.5)
      << ",\"p99_ms\":" << quantile(samples, 0.99) << ",\"error\":\"" << error << "\"";
    print(o.str());
    co_return failed ? 1 : 0;
}

[[noreturn]] void usage() {
    std::cerr
        << "usage: cg-loadgen up|down|rtt|check|idle|setup --url URL [--login HOST:PORT] [--conns N]\n"
           "       [--size B] [--seconds S] [--count N] [--concurrency N] [--hold S] [--timeout S] [--binary-only]\n"
           "       [--watch NAME=PID]...\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    options.test = argv[1];
    std::string url;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--url")
            url = value();
        else if (a == "--login") {
            const std::string v = value();
            // The last colon separates the port, so a host that contains colons itself stays
            // whole.
            const auto colon = v.rfind(':');
            if (colon == std::string::npos) usage();
            options.loginAt =
                std::make_pair(v.substr(0, colon), static_cast<unsigned short>(std::stoi(v.substr(colon + 1))));
        } else if (a == "--conns")
            options.conns = std::stoi(value());
        else if (a == "--size")
            options.size = std::stoul(value());
        else if (a == "--seconds")
            options.seconds = std::stod(value());
        else if (a == "--count")
            options.count = std::stol(value());
        else if (a == "--concurrency")
            options.concurrency = std::max(1, std::stoi(value()));
        else if (a == "--hold")
            options.hold = std::stod(value());
        else if (a == "--timeout")
            options.timeout = std::stod(value());
        else if (a == "--binary-only")
            options.binaryOnly = true;
        else if (a == "--watch") {
            const std::string v = value();
            const auto eq = v.find('=');
            if (eq == std::string::npos) usage();
            options.watches.emplace_back(v.substr(0, eq), std::stoi(v.substr(eq + 1)));
        } else
            usage();
    }
    const auto target = parseUrl(url);
    if (!target) usage();
    options.target = *target;
    // Has to follow the argument loop, as --seconds may come after --timeout on the command line.
    if (options.timeout <= 0) options.timeout = options.seconds + 60;
    // A relay that drops a connection should appear as a failed write in the results, not end the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // Stays 2, the same as for wrong usage, if the name matches no test below. The tests
    // themselves return 0 or 1, and the watchdog exits with 3.
    int status = 2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::string& t = options.test;
            if (t == "up")
                status = co_await testUp();
            else if (t == "down")
                status = co_await testDown();
            else if (t == "rtt")
                status = co_await testRtt();
            else if (t == "check")
                status = co_await testCheck();
            else if (t == "idle")
                status = co_await testIdle();
            else if (t == "setup")
                status = co_await testSetup();
            // The watchdog is still pending and would keep run() going until the timeout; this
            // makes it return as soon as the test has its result.
            io.stop();
        },
        asio::detached);
    // Every run is bounded in time, whatever the peers do.
    asio::steady_timer watchdog(
        io, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout)));
    watchdog.async_wait([&](boost::system::error_code ec) {
        // An error here means the timer was cancelled, not that the time is up.
        if (ec) return;
        std::printf("{\"test\":\"%s\",\"error\":\"timed out after %.0f s\"}\n", options.test.c_str(), options.timeout);
        std::fflush(stdout);
        // Leaves at once, without waiting for coroutines that may be stuck on a peer.
        std::_Exit(3);
    });
    io.run();
    // _Exit does not flush the standard streams, so it has to happen here.
    std::fflush(stdout);
    // Skip destructors: thousands of consoles need no orderly goodbye.
    std::_Exit(status);
}
