// cg-bench-backend: plays the Proxmox node for the relay benchmark, fast
// enough not to be the limit: the API login and the console WebSocket over
// TLS, and a raw TCP port (plain or TLS) for relays that carry WebSocket
// messages to a byte stream (websockify).
//
//   cg-bench-backend --cert FILE --key FILE [--port 0] [--raw-port 0] [--raw-tls] [--threads 2]
//
// Prints "cg-bench-backend ws=PORT raw=PORT" once both accept connections.
//
// A console's first message (on the raw port: its first 32 bytes) may choose
// what the backend does with it, as a space-padded 32-byte hello:
//   "cgbench echo"          every message (raw: every chunk) comes back as it came
//   "cgbench sink"          messages are read and thrown away; whenever the
//                           backend has read everything the peer sent so far,
//                           or another MiB, it answers with the total payload
//                           bytes received since the hello (8 bytes, little
//                           endian; one binary message on the WebSocket port)
//   "cgbench source SIZE"   messages (raw: chunks) of SIZE bytes are sent as
//                           fast as the peer takes them, until it goes away
//                           (at most --source-seconds)
// Without a hello a console echoes, so the first message is echoed too.
#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "wire.hpp"

namespace {

using namespace cgbench;
// Completions hand back an (error, result) tuple instead of throwing, so acceptLoop can look at a
// failed accept and go on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The loadgen's hello() pads to the same 32 bytes; change both together, because the raw port has
// no message boundary and relies on this length alone.
constexpr std::size_t kHelloSize = 32;
// 1 MiB of payload: the most a busy sink lets build up, to within one read or frame, before it
// acknowledges without waiting for its input to run dry.
constexpr std::uint64_t kAckEvery = 1 << 20;

// Written by main while parsing the arguments, before a second thread exists, and only read
// afterwards, so it needs no lock.
int sourceSeconds = 600;

// What a hello asked for. size has a meaning for Source only.
struct Mode {
    enum Kind { Echo, Sink, Source } kind = Echo;
    std::size_t size = 65536;
};

// Returns nullopt for whatever is not exactly a 32-byte hello, and both callers then treat those
// bytes as ordinary data to echo. For example "cgbench source 10000" plus 12 spaces loses its
// 8-byte prefix and the padding, becomes "source 10000", and gives Source with size 10000.
std::optional<Mode> parseHello(std::string_view h) {
    if (h.size() != kHelloSize || !h.starts_with("cgbench ")) return std::nullopt;
    h.remove_prefix(8);
    while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
    Mode m;
    if (h == "echo") return m;
    if (h == "sink") {
        m.kind = Mode::Sink;
        return m;
    }
    if (h.starts_with("source ")) {
        m.kind = Mode::Source;
        h.remove_prefix(7);
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), size);
        // The ceiling is 64 MiB (67108864). Zero has to be refused: on the raw port source() would
        // build its batch from an empty unit, and that loop would never reach 256 KiB.
        if (ec != std::errc() || size == 0 || size > (64u << 20)) return std::nullopt;
        m.size = size;
        return m;
    }
    return std::nullopt;
}

// Shifts the number out from its lowest byte, so the result does not depend on the host's byte
// order: 1048577 (0x100001) becomes 01 00 10 followed by five zero bytes. AckParser in the loadgen
// reads this form.
std::string ackBytes(std::uint64_t total) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((total >> (8 * i)) & 0xff);
    return out;
}

// ---------------------------------------------------------------------------------------------
// WebSocket consoles

asio::awaitable<bool> answerControl(Stream& s, const FrameHeader& h, const std::string& body) {
    // Frames are named before they are awaited: g++ 12 mishandles temporaries in co_await.
    if (h.opcode == Ping) {
        // A pong carries the ping's body back unchanged, which is how the peer matches the two.
        const std::string pong = makeFrame(Pong, body, false);
        co_return co_await s.writeAll(pong);
    }
    if (h.opcode == Close) {
        // Only the status code, the first two bytes of a Close body, goes back. An empty body is
        // fine too: substr from position 0 then gives an empty view.
        const std::string close = makeFrame(Close, std::string_view(body).substr(0, 2), false);
        // The result is not needed, as the console ends whether or not the peer still takes the
        // answer.
        co_await s.writeAll(close);
        co_return false;
    }
    // Pongs and other control opcodes need no answer, and the console goes on.
    co_return true;
}

// Called in two ways: with the first message and its opcode when there was no hello, or with an
// empty string and 0 after an echo hello, which must not itself come back.
asio::awaitable<void> wsEcho(Stream& s, FrameReader& reader, std::string first, std::uint8_t firstOpcode) {
    std::string out;
    // An empty first message still has a non-zero opcode (Text or Binary), so it is echoed as
    // well; only the pair of empty and 0 means there is nothing to send.
    if (!first.empty() || firstOpcode != 0) {
        const std::string frame = makeFrame(firstOpcode, first, false);
        const bool written = co_await s.writeAll(frame);
        if (!written) co_return;
    }
    std::string payload;
    for (;;) {
        FrameHeader h;
        payload.clear();
        const bool framed = co_await reader.next(s, h, &payload);
        if (!framed) co_return;
        // Opcodes from 8 up are control frames. They may arrive between the fragments of a
        // message, so they are answered here and never echoed as data.
        if (h.opcode >= 8) {
            const bool answered = co_await answerControl(s, h, payload);
            if (!answered) co_return;
            continue;
        }
        // Frame by frame, keeping fragmentation: the peer gets the same messages back.
        out.clear();
        // Passing on the opcode (0 for a continuation) and the fin bit is what keeps the fragments
        // as they were.
        appendFrame(out, h.opcode, payload, false, h.fin);
        const bool written = co_await s.writeAll(out);
        if (!written) co_return;
        // clear() keeps the capacity, so one message above 1 MiB would hold its memory for as long
        // as the console lives; swapping with an empty string gives it back.
        if (payload.capacity() > (1u << 20)) std::string().swap(payload);
    }
}

// Counts payload bytes from the frame headers and reports the running total at two moments: when
// the input runs dry, and after each further MiB while it does not. A peer that sends 1000 bytes
// and stops therefore gets an acknowledgement of 1000 without having to fill a MiB.
asio::awaitable<void> wsSink(Stream& s, FrameReader& reader) {
    std::uint64_t total = 0, acked = 0;
    std::string control;
    for (;;) {
        FrameHeader h;
        bool wouldBlock = false;
        control.clear();
        const bool framed = co_await reader.nextIfReady(s, h, &control, wouldBlock, false);
        if (!framed) {
            // Failing without wouldBlock means the stream has ended or broken; with it, nothing
            // complete has arrived yet.
            if (!wouldBlock) co_return;
            // Skipped when the total is already reported, so an idle console, or one that only
            // gets pings, does not repeat the same number.
            if (total != acked) {
                acked = total;
                const std::string ack = makeFrame(Binary, ackBytes(total), false);
                const bool written = co_await s.writeAll(ack);
                if (!written) co_return;
            }
            // Has to come after the acknowledgement: a peer waiting for its last bytes to be
            // confirmed sends nothing more, and both sides would wait for each other.
            co_await s.waitReadable();
            continue;
        }
        if (h.opcode >= 8) {
            const bool answered = co_await answerControl(s, h, control);
            if (!answered) co_return;
            continue;
        }
        total += h.length;
        // acked never passes total, so the unsigned difference cannot wrap.
        if (total - acked >= kAckEvery) {
            acked = total;
            const std::string ack = makeFrame(Binary, ackBytes(total), false);
            const bool written = co_await s.writeAll(ack);
            if (!written) co_return;
        }
    }
}

// Reads and drops whatever the peer sends while a source writes; ends the
// connection when the peer does.
asio::awaitable<void> drain(std::shared_ptr<Stream> s, std::shared_ptr<FrameReader> reader, bool ws) {
    // The WebSocket side goes through the shared reader, because that may hold frames that came in
    // together with the upgrade request. Nothing is answered here, neither pings nor Close, so
    // source() stays the only writer on the stream.
    if (ws) {
        std::string control;
        for (;;) {
            FrameHeader h;
            control.clear();
            const bool framed = co_await reader->next(*s, h, &control, false);
            if (!framed) break;
            if (h.opcode == Close) break;
        }
    } else {
        std::vector<char> chunk(65536);
        for (;;) {
            const std::size_t n = co_await s->readSome(chunk.data(), chunk.size());
            if (n == 0) break;
        }
    }
    // Closing is the signal to source(): its loop sees isOpen() turn false or its write fail.
    s->close();
}

asio::awaitable<void> source(std::shared_ptr<Stream> s, std::shared_ptr<FrameReader> reader, std::size_t size,
                             bool ws) {
    // The drain runs beside the writing loop on the same executor, which a single thread serves,
    // so the two take turns and never overlap. Each holds its own shared_ptr, so the stream lives
    // until the later of them ends.
    asio::co_spawn(co_await asio::this_coro::executor, drain(s, reader, ws), asio::detached);
    std::string unit;
    if (ws) {
        // Frames from a server are not masked, so one prepared frame can be sent again and again.
        // With size 10000 it has a 4-byte header, and 27 units (270108 bytes) make the batch; a
        // unit of 256 KiB or more makes a batch alone.
        unit = makeFrame(Binary, std::string(size, 's'), false);
    } else {
        unit.assign(size, 's');
    }
    // Several messages per write: the backend should cost less than the relay it feeds.
    std::string batch;
    while (batch.size() < 256 * 1024) batch += unit;
    // Looked at between batches only; a write that waits for a slow peer is not cut short by it.
    const auto deadline = Clock::now() + std::chrono::seconds(sourceSeconds);
    while (s->isOpen() && Clock::now() < deadline) {
        const bool written = co_await s->writeAll(batch);
        if (!written) break;
    }
    s->close();
}

// Collects the first data message, which may come in several fragments, and lets parseHello choose
// how the rest of the connection is handled. Echo and sink borrow the stream and reader by
// reference, since this coroutine waits for them; source gets the shared pointers because its
// drain may outlive it.
asio::awaitable<void> wsConsole(std::shared_ptr<Stream> s, std::shared_ptr<FrameReader> reader) {
    std::string first;
    std::uint8_t opcode = 0;
    for (;;) {  // the first data message (control frames before it are answered)
        FrameHeader h;
        std::string payload;
        const bool framed = co_await reader->next(*s, h, &payload);
        if (!framed) co_return;
        if (h.opcode >= 8) {
            const bool answered = co_await answerControl(*s, h, payload);
            if (!answered) co_return;
            continue;
        }
        // A continuation frame has opcode 0 and must not replace the type named by the first
        // frame, or the echo would go out with the wrong type.
        if (h.opcode != Continuation) opcode = h.opcode;
        first += payload;
        if (h.fin) break;
    }
    const auto mode = parseHello(first);
    if (!mode) {
        co_await wsEcho(*s, *reader, std::move(first), opcode);
    } else if (mode->kind == Mode::Echo) {
        co_await wsEcho(*s, *reader, {}, 0);
    } else if (mode->kind == Mode::Sink) {
        co_await wsSink(*s, *reader);
    } else {
        co_await source(s, reader, mode->size, true);
    }
}

// The exact Content-Length lets a client find the end of the body and send its next request on the
// same connection.
std::string httpAnswer(std::string_view status, std::string_view body, bool close) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nServer: pve-api-daemon/3.0\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + std::string(body);
}

// Serves plain HTTP requests on one TLS connection until one of them upgrades to a WebSocket,
// which then owns the connection for good. A relay may therefore log in and open its console over
// the same connection or over two.
asio::awaitable<void> serveWs(tcp::socket socket, SSL_CTX* tls) {
    auto s = std::make_shared<Stream>(std::move(socket));
    const bool secured = co_await s->handshakeServer(tls);
    if (!secured) co_return;
    // Bytes read past the end of a head. It lives outside the loop because it can hold the start
    // of a body, of the next request, or of the first WebSocket frames.
    std::string rest;
    for (int requests = 0; requests < 1000; ++requests) {
        auto head = co_await readHttpHead(*s, rest);
        if (!head) co_return;
        // A view into head, as are method, target and path below, so head has to stay untouched
        // for the whole iteration.
        const std::string_view h = *head;
        const auto sp1 = h.find(' ');
        // If there is no first space, sp1 + 1 wraps to 0 and the search is still well defined, so
        // one check afterwards covers both positions.
        const auto sp2 = h.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
        const std::string_view method = h.substr(0, sp1);
        const std::string_view target = h.substr(sp1 + 1, sp2 - sp1 - 1);
        // Without a '?' find returns npos, and substr then keeps the whole target.
        const std::string_view path = target.substr(0, target.find('?'));
        const bool close = httpHeader(h, "Connection").find("close") != std::string::npos;
        const std::string length = httpHeader(h, "Content-Length");
        std::size_t want = 0;
        // A missing or malformed header leaves want at 0, meaning no body.
        std::from_chars(length.data(), length.data() + length.size(), want);
        if (want > (1u << 20)) co_return;
        char chunk[4096];
        while (rest.size() < want) {
            const std::size_t n = co_await s->readSome(chunk, sizeof chunk);
            if (n == 0) co_return;
            rest.append(chunk, n);
        }
        // Removes the body only. Whatever follows it belongs to the next request or to the
        // WebSocket and must remain in rest.
        rest.erase(0, want);  // the login form: any account will do here
        std::string upgrade = httpHeader(h, "Upgrade");
        // The token is compared without regard to case. The cast to unsigned char matters, since
        // tolower is undefined for negative char values.
        for (char& c : upgrade) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Any ticket will do: relays without a login dial the console path directly.
        if (method == "GET" && upgrade == "websocket" && path.ends_with("/vncwebsocket")) {
            const std::string key = httpHeader(h, "Sec-WebSocket-Key");
            // The subprotocol is confirmed only if it was offered, since a browser fails a
            // connection that names one it did not ask for.
            const bool binary = httpHeader(h, "Sec-WebSocket-Protocol").find("binary") != std::string::npos;
            const std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "Upgrade\r\nSec-WebSocket-Accept: " +
                acceptKey(key) + (binary ? "\r\nSec-WebSocket-Protocol: binary" : "") + "\r\n\r\n";
            const bool written = co_await s->writeAll(answer);
            if (!written) co_return;
            auto reader = std::make_shared<FrameReader>(64 * 1024);
            // A client may send its first frames right behind the upgrade request; these bytes
            // have already left the socket, and without the preload the console would lose them.
            reader->preload(rest);
            co_await wsConsole(s, reader);
            co_return;
        }
        std::string answer;
        if (method == "POST" && path == "/api2/json/access/ticket") {
            answer = httpAnswer("200 OK",
                                "{\"data\":{\"username\":\"root@pam\",\"ticket\":\"PVE:root@pam:6543210A::bench\","
                                "\"CSRFPreventionToken\":\"6543210A:bench\",\"clustername\":\"bench\"}}",
                                close);
        } else {
            answer = httpAnswer("501 Not Implemented", "{\"data\":null}", close);
        }
        const bool written = co_await s->writeAll(answer) || close;
        if (!written) co_return;
    }
}

// ---------------------------------------------------------------------------------------------
// Raw byte stream consoles

asio::awaitable<void> serveRaw(tcp::socket socket, SSL_CTX* tls) {
    auto s = std::make_shared<Stream>(std::move(socket));
    if (tls) {
        const bool secured = co_await s->handshakeServer(tls);
        if (!secured) co_return;
    }
    std::vector<char> buffer(256 * 1024);
    std::size_t have = 0;
    // The mode cannot be decided on fewer than 32 bytes, so a peer that sends less gets no answer
    // until more arrives. One read may also bring more than 32; the surplus is payload and is
    // dealt with below.
    while (have < kHelloSize) {
        const std::size_t n = co_await s->readSome(buffer.data() + have, buffer.size() - have);
        if (n == 0) co_return;
        have += n;
    }
    const auto mode = parseHello(std::string_view(buffer.data(), kHelloSize));
    if (mode && mode->kind == Mode::Source) {
        // Bytes after the hello are dropped here. The reader may be null, because drain touches it
        // only in the WebSocket case.
        co_await source(s, nullptr, mode->size, false);
        co_return;
    }
    const bool sink = mode && mode->kind == Mode::Sink;
    // With a hello its 32 bytes are neither counted nor echoed; without one they are the first
    // data and go back.
    std::size_t skip = mode ? kHelloSize : 0;
    // If the first reads brought 100 bytes with a sink hello, total starts at 68 and is
    // acknowledged as soon as the input runs dry.
    std::uint64_t total = have - skip, acked = 0;
    if (!sink && have > skip) {
        const bool written = co_await s->writeAll(buffer.data() + skip, have - skip);
        if (!written) co_return;
    }
    for (;;) {
        const long n = s->tryRead(buffer.data(), buffer.size());
        if (n == 0) co_return;
        // A negative result means nothing is ready now, unlike 0, which ends the console. This is
        // the raw form of wsSink's moment of having read everything.
        if (n < 0) {
            if (sink && total != acked) {
                acked = total;
                const std::string ack = ackBytes(total);
                const bool written = co_await s->writeAll(ack);
                if (!written) co_return;
            }
            co_await s->waitReadable();
            continue;
        }
        total += static_cast<std::uint64_t>(n);
        if (sink) {
            if (total - acked >= kAckEvery) {
                acked = total;
                const std::string ack = ackBytes(total);
                const bool written = co_await s->writeAll(ack);
                if (!written) co_return;
            }
        } else {
            const bool written = co_await s->writeAll(buffer.data(), static_cast<std::size_t>(n));
            if (!written) co_return;
        }
    }
}

using Handler = asio::awaitable<void> (*)(tcp::socket, SSL_CTX*);

// Hands connections to the io_contexts in turn. Both loops run on the first context, while a
// connection stays on the one it was given, and as one thread runs each context a console's
// coroutines need no locks.
asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& ios,
                                 SSL_CTX* tls, Handler handler) {
    std::size_t next = 0;
    for (;;) {
        auto& io = *ios[next++ % ios.size()];
        // The new socket is created on io rather than on the acceptor's context, so its later
        // reads and writes complete on that context's thread.
        auto [ec, socket] = co_await acceptor.async_accept(io, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            // Out of descriptors for a moment: let others finish before trying again.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        boost::system::error_code ignored;
        // Small echoes and acknowledgements leave at once instead of being held back to be merged,
        // which would show up in round-trip times. A failure here only costs speed.
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io, handler(std::move(socket), tls), asio::detached);
    }
}

[[noreturn]] void usage() {
    std::cerr << "usage: cg-bench-backend --cert FILE --key FILE [--port N] [--raw-port N] [--raw-tls]"
                 " [--threads N] [--source-seconds N]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key;
    unsigned short port = 0, rawPort = 0;
    bool rawTls = false;
    int threads = 2;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it; an option at the very
        // end without one prints the usage and exits.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--cert")
            cert = value();
        else if (a == "--key")
            key = value();
        else if (a == "--port")
            port = static_cast<unsigned short>(std::stoi(value()));
        else if (a == "--raw-port")
            rawPort = static_cast<unsigned short>(std::stoi(value()));
        else if (a == "--raw-tls")
            rawTls = true;
        else if (a == "--threads")
            threads = std::max(1, std::stoi(value()));
        else if (a == "--source-seconds")
            sourceSeconds = std::max(1, std::stoi(value()));
        else
            usage();
    }
    if (cert.empty() || key.empty()) usage();
    // Writing to a connection the peer has closed would otherwise kill the whole process; now it
    // is an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* tls = serverTlsContext(cert, key);
    if (!tls) {
        std::cerr << "cg-bench-backend: cannot load the certificate or key\n";
        return 1;
    }
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
    auto& main = *ios[0];
    const auto loopback = asio::ip::make_address("127.0.0.1");
    // Port 0 lets the system choose, which is why the ports printed below are read back from the
    // acceptors.
    tcp::acceptor wsAcceptor(main, tcp::endpoint(loopback, port));
    tcp::acceptor rawAcceptor(main, tcp::endpoint(loopback, rawPort));
    wsAcceptor.listen(asio::socket_base::max_listen_connections);
    rawAcceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(main, acceptLoop(wsAcceptor, ios, tls, &serveWs), asio::detached);
    // A null context tells serveRaw to skip the TLS handshake.
    asio::co_spawn(main, acceptLoop(rawAcceptor, ios, rawTls ? tls : nullptr, &serveRaw), asio::detached);
    std::printf("cg-bench-backend ws=%u raw=%u\n", wsAcceptor.local_endpoint().port(),
                rawAcceptor.local_endpoint().port());
    // Output to a pipe is buffered, and a script waiting for the ports would not see the line
    // without this.
    std::fflush(stdout);
    std::vector<std::thread> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // Contexts other than the first have no work until a connection is handed to them, and run()
    // returns at once when there is none, so the guards must exist before the threads start.
    for (auto& io : ios) guards.emplace_back(io->get_executor());
    // Starts at 1 because this thread runs the first context itself.
    for (int i = 1; i < threads; ++i) workers.emplace_back([&ios, i] { ios[static_cast<std::size_t>(i)]->run(); });
    main.run();
    for (auto& w : workers) w.join();
    return 0;
}
