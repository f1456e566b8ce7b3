// CPU spent by the relay itself, measured on the one I/O thread that runs a
// console's two relays (CLOCK_THREAD_CPUTIME_ID), with both peers in threads
// of their own:
//
//   ws_relay_bench [round-trips] [large-messages]
//
// interactive: the browser sends a 16-byte message, the node answers with 64
//   bytes once it got it, and so on: every message is a read and a write of
//   its own, as keystrokes and small screen updates are.
// stream: the node sends 64 KiB messages back to back (screen updates); the
//   figure is CPU-seconds per GB relayed.
// Each runs with the node connection over plain TCP and over TLS (as wss is).
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "ws/relay.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace cg::ws;

std::string frame(std::uint8_t opcode, std::size_t size, bool masked) {
    std::string payload(size, 'p');
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const char maskBit = masked ? '\x80' : '\0';
    if (size < 126) {
        out.push_back(static_cast<char>(maskBit | static_cast<char>(size)));
    } else if (size < 65536) {
        out.push_back(static_cast<char>(maskBit | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    } else {
        out.push_back(static_cast<char>(maskBit | 127));
        for (int i = 7; i >= 0; --i)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff));
    }
    if (masked) out.append("\x01\x02\x03\x04", 4);  // key; the payload's bytes do not matter here
    return out + payload;
}

// Reads one frame from a blocking stream; returns its payload size.
template <class Stream>
std::size_t readFrame(Stream& s) {
    unsigned char h[2];
    asio::read(s, asio::buffer(h));
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126) {
        unsigned char e[2];
        asio::read(s, asio::buffer(e));
        n = (e[0] << 8) | e[1];
    } else if (n == 127) {
        unsigned char e[8];
        asio::read(s, asio::buffer(e));
        n = 0;
        for (unsigned char c : e) n = (n << 8) | c;
    }
    const std::size_t extra = (h[1] & 0x80) ? 4 : 0;
    std::string rest(extra + n, '\0');
    asio::read(s, asio::buffer(rest));
    return static_cast<std::size_t>(n);
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Setup {
    asio::io_context io;
    asio::ssl::context serverTls{asio::ssl::context::tls_server};
    asio::ssl::context clientTls{asio::ssl::context::tls_client};
    std::thread ioThread;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

    Setup() {
        const auto dir = std::filesystem::temp_directory_path() / ("cg-ws-relay-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                         "/k.pem -out " + d + "/c.pem -days 1 -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()) != 0)
            std::abort();
        serverTls.use_certificate_chain_file(d + "/c.pem");
        serverTls.use_private_key_file(d + "/k.pem", asio::ssl::context::pem);
        SSL_CTX_set_mode(clientTls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        std::filesystem::remove_all(dir);
        ioThread = std::thread([this] { io.run(); });
    }
    ~Setup() {
        work.reset();
        io.stop();
        ioThread.join();
    }
    double ioCpu() {
        std::promise<double> p;
        asio::post(io, [&] { p.set_value(threadCpuSeconds()); });
        return p.get_future().get();
    }
};

// A console between two peers: the browser peer is a plain socket, the node
// peer a plain socket or the server end of a TLS connection.
struct Console {
    tcp::socket browserPeer;
    std::variant<tcp::socket, asio::ssl::stream<tcp::socket>> nodePeer;
    std::shared_ptr<Connection> browser, node;

    template <class F>
    auto onNodePeer(F f) {
        return std::visit(f, nodePeer);
    }
};

Console openConsole(Setup& s, asio::io_context& peerIo, bool tls) {
    tcp::acceptor acceptor(peerIo, {asio::ip::address_v4::loopback(), 0});
    tcp::socket browserOurs(s.io), nodeOurs(s.io);
    browserOurs.connect(acceptor.local_endpoint());
    tcp::socket browserPeer = acceptor.accept();
    nodeOurs.connect(acceptor.local_endpoint());
    tcp::socket nodePeerSocket = acceptor.accept();
    browserOurs.set_option(tcp::no_delay(true));
    nodeOurs.set_option(tcp::no_delay(true));
    nodePeerSocket.set_option(tcp::no_delay(true));
    browserPeer.set_option(tcp::no_delay(true));
    Console c{std::move(browserPeer), tcp::socket(peerIo), nullptr, nullptr};
    c.browser = Connection::create(cg::net::Stream(std::move(browserOurs)), Role::Server);
    if (tls) {
        asio::ssl::stream<tcp::socket> peerTls(std::move(nodePeerSocket), s.serverTls);
        cg::net::TlsSocket ours(std::move(nodeOurs), s.clientTls);
        auto server = std::async(std::launch::async, [&] { peerTls.handshake(asio::ssl::stream_base::server); });
        std::promise<boost::system::error_code> handshaken;
        ours.async_handshake(asio::ssl::stream_base::client, [&](auto ec) { handshaken.set_value(ec); });
        if (auto ec = handshaken.get_future().get()) throw boost::system::system_error(ec);
        server.get();
        c.nodePeer.emplace<1>(std::move(peerTls));
        c.node = Connection::create(cg::net::Stream(std::move(ours)), Role::Client);
    } else {
        c.nodePeer.emplace<0>(std::move(nodePeerSocket));
        c.node = Connection::create(cg::net::Stream(std::move(nodeOurs)), Role::Client);
    }
    auto a = std::make_shared<CompletionSignal>(s.io.get_executor());
    auto b = std::make_shared<CompletionSignal>(s.io.get_executor());
    asio::co_spawn(s.io, bridgeConnections(c.node, c.browser, a), asio::detached);
    asio::co_spawn(s.io, bridgeConnections(c.browser, c.node, b), asio::detached);
    return c;
}

void interactive(Setup& s, bool tls, int rounds) {
    asio::io_context peerIo;
    Console c = openConsole(s, peerIo, tls);
    const std::string request = frame(2, 16, true);
    const std::string reply = frame(2, 64, false);
    // Warm up buffers and TLS state first.
    for (int i = 0; i < 100; ++i) {
        asio::write(c.browserPeer, asio::buffer(request));
        c.onNodePeer([&](auto& n) {
            readFrame(n);
            asio::write(n, asio::buffer(reply));
        });
        readFrame(c.browserPeer);
    }
    const double cpu0 = s.ioCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread node([&] {
        c.onNodePeer([&](auto& n) {
            for (int i = 0; i < rounds; ++i) {
                readFrame(n);
                asio::write(n, asio::buffer(reply));
            }
        });
    });
    for (int i = 0; i < rounds; ++i) {
        asio::write(c.browserPeer, asio::buffer(request));
        readFrame(c.browserPeer);
    }
    node.join();
    const double cpu = s.ioCpu() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("interactive, node over %-5s %7.2f us CPU per relayed message (%d messages, %.1f us round trip)\n",
                tls ? "TLS:" : "TCP:", cpu / (2.0 * rounds) * 1e6, 2 * rounds, wall / rounds * 1e6);
    c.browserPeer.close();
}

void stream(Setup& s, bool tls, int messages) {
    asio::io_context peerIo;
    Console c = openConsole(s, peerIo, tls);
    const std::size_t size = 64 << 10;
    const std::string update = frame(2, size, false);
    const double cpu0 = s.ioCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread node([&] {
        c.onNodePeer([&](auto& n) {
            for (int i = 0; i < messages; ++i) asio::write(n, asio::buffer(update));
        });
    });
    std::size_t got = 0;
    for (int i = 0; i < messages; ++i) got += readFrame(c.browserPeer);
    node.join();
    const double cpu = s.ioCpu() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    std::printf("stream, node over %-5s      %7.2f CPU-s per GB (%zu MB in %.2f s)\n",
                tls ? "TLS:" : "TCP:", cpu / (static_cast<double>(got) / 1e9), got >> 20, wall);
    c.browserPeer.close();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 4000;
    // Closing the consoles at the end makes the relays log their ends; keep the figures readable.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    Setup s;
    for (bool tls : {false, true}) interactive(s, tls, rounds);
    for (bool tls : {false, true}) stream(s, tls, messages);
    return 0;
}
