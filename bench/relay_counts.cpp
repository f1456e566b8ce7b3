// The counting behind relay_counts.hpp: the replaced operator new, the
// interposed system calls, OpenSSL's counting allocation functions, and the two
// peers of a console (browser and node) on blocking sockets in threads of their own.
#include "relay_counts.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "ws/relay.hpp"

// ---------------------------------------------------------------------------------------------
// Counting, per thread

namespace cg::counts {
// Measures what relaying one console message costs the I/O thread: the replaced allocators and the
// interposed system calls each raise a thread-local tally, then forward to the C library.
// Harness::State owns the I/O thread and the TLS contexts, openConsole puts a pair of bridged
// connections on it, and small or large drive traffic through them from the peers' threads. Both
// run a warm-up first, then take the I/O thread's tally before and after the measured traffic, and
// perMessage divides the difference. The peers' own calls land in other threads' tallies and stay
// out of the result. Call values index both the names here and the tallies.
const char* const kCallNames[kCalls] = {"read",    "write",   "readv",    "writev", "recv",       "send",
                                        "recvmsg", "sendmsg", "recvfrom", "sendto", "epoll_wait", "epoll_ctl"};
}  // namespace cg::counts

namespace {

using namespace cg::counts;

// Plain values that only grow, so a copy serves as a snapshot and two snapshots can be subtracted.
struct Counts {
    std::uint64_t news = 0, newBytes = 0, sslAllocs = 0;
    std::uint64_t calls[kCalls]{};
};
// The initialisers are constants, so the tally is usable by allocations made before static
// initialisers run, and raising it needs no lock or atomic.
thread_local Counts tally;

// RTLD_NEXT finds the definition that follows this one in the search order; calling the function
// by name from its wrapper would recurse. The cast is unchecked, so F has to match the C prototype
// exactly.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void* countedNew(std::size_t n) {
    ++tally.news;
    tally.newBytes += n;
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a non-null pointer for size 0; hence at least one byte is asked for.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* countedAlignedNew(std::size_t n, std::align_val_t a) {
    ++tally.news;
    tally.newBytes += n;
    const auto align = static_cast<std::size_t>(a);
    // aligned_alloc is given a multiple of the alignment: 100 bytes at alignment 64 become (100 +
    // 63) / 64 * 64 = 128, while the tally keeps the 100 requested.
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}

void* sslMalloc(std::size_t n, const char*, int) {
    ++tally.sslAllocs;
    return std::malloc(n);
}
void* sslRealloc(void* p, std::size_t n, const char*, int) {
    // A resize counts as one allocation even when realloc can extend the block in place.
    ++tally.sslAllocs;
    return std::realloc(p, n);
}
void sslFree(void* p, const char*, int) { std::free(p); }

// Constant-initialised, so no later static initialiser overwrites what the early constructor
// stores here.
bool sslCounting = false;

// Before any static initialiser (Asio's OpenSSL set-up among them) can make
// OpenSSL allocate: it takes allocation functions only until its first allocation.
__attribute__((constructor(101))) void countOpenSsl() {
    // The result is kept so that a count of zero can be told apart from counting that never took
    // effect.
    sslCounting = CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree) == 1;
}

}  // namespace

void* operator new(std::size_t n) { return countedNew(n); }
void* operator new[](std::size_t n) { return countedNew(n); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return countedAlignedNew(n, a); }
// Tallies for itself instead of calling countedNew, which throws: this form reports failure by
// returning null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    ++tally.news;
    tally.newBytes += n;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    ++tally.news;
    tally.newBytes += n;
    return std::malloc(n ? n : 1);
}
// Each operator new above gets its memory from malloc or aligned_alloc, and free accepts both, so
// all the delete forms can share it. Changing the allocator in one form means changing the
// matching deletes too.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

// The system calls the relay makes, counted and passed on to the C library.
extern "C" {
// Pattern for all the wrappers below: the real function is looked up on the first call and kept in
// a static. The count is raised before forwarding, so calls that fail or would block count as
// well, and nothing runs afterwards that could disturb errno.
ssize_t read(int fd, void* b, size_t n) {
    static auto f = next<ssize_t (*)(int, void*, size_t)>("read");
    ++tally.calls[Read];
    return f(fd, b, n);
}
ssize_t write(int fd, const void* b, size_t n) {
    static auto f = next<ssize_t (*)(int, const void*, size_t)>("write");
    ++tally.calls[Write];
    return f(fd, b, n);
}
ssize_t readv(int fd, const iovec* v, int n) {
    static auto f = next<ssize_t (*)(int, const iovec*, int)>("readv");
    ++tally.calls[Readv];
    return f(fd, v, n);
}
ssize_t writev(int fd, const iovec* v, int n) {
    static auto f = next<ssize_t (*)(int, const iovec*, int)>("writev");
    ++tally.calls[Writev];
    return f(fd, v, n);
}
ssize_t recv(int fd, void* b, size_t n, int flags) {
    static auto f = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    ++tally.calls[Recv];
    return f(fd, b, n, flags);
}
ssize_t send(int fd, const void* b, size_t n, int flags) {
    static auto f = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    ++tally.calls[Send];
    return f(fd, b, n, flags);
}
ssize_t recvmsg(int fd, msghdr* m, int flags) {
    static auto f = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    ++tally.calls[Recvmsg];
    return f(fd, m, flags);
}
ssize_t sendmsg(int fd, const msghdr* m, int flags) {
    static auto f = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    ++tally.calls[Sendmsg];
    return f(fd, m, flags);
}
ssize_t recvfrom(int fd, void* b, size_t n, int flags, sockaddr* a, socklen_t* l) {
    static auto f = next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    ++tally.calls[Recvfrom];
    return f(fd, b, n, flags, a, l);
}
ssize_t sendto(int fd, const void* b, size_t n, int flags, const sockaddr* a, socklen_t l) {
    static auto f = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    ++tally.calls[Sendto];
    return f(fd, b, n, flags, a, l);
}
int epoll_wait(int fd, epoll_event* e, int n, int timeout) {
    static auto f = next<int (*)(int, epoll_event*, int, int)>("epoll_wait");
    // One per call, however many events it returns and even when it times out.
    ++tally.calls[EpollWait];
    return f(fd, e, n, timeout);
}
int epoll_ctl(int fd, int op, int target, epoll_event* e) {
    static auto f = next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
    ++tally.calls[EpollCtl];
    return f(fd, op, target, e);
}
}

// ---------------------------------------------------------------------------------------------
// Peers (as in ws_relay_bench)

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace cg::ws;

// Builds one complete frame with FIN set, so opcode 2 gives a first byte of 0x82.
std::string frame(std::uint8_t opcode, std::size_t size, bool masked) {
    std::string payload(size, 'p');
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    const char maskBit = masked ? '\x80' : '\0';
    // Sizes below 126 fit in the second byte: 64 masked gives 0x80 | 64 = 0xC0. Otherwise 126 or
    // 127 announces a big-endian length of 2 or 8 bytes; 300 becomes 0x01 0x2C, and 65536 is the
    // first size to need the 8-byte form.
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
    // The payload is not XORed with this key, so unmasking turns "pppp" into "qrst". That does not
    // matter here, because readMessage looks at sizes and not at contents.
    if (masked) out.append("\x01\x02\x03\x04", 4);
    return out + payload;
}

// Reads one whole message (all its frames) from a blocking stream; returns its payload size.
template <class Stream>
std::size_t readMessage(Stream& s, std::string& scratch) {
    std::size_t total = 0;
    for (;;) {
        unsigned char h[2];
        asio::read(s, asio::buffer(h));
        // The top bit is the mask flag; the low seven bits are the length itself or the escapes
        // 126 and 127.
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
        // A mask key is read together with the payload but left out of the total, and nothing is
        // unmasked. A 64 KiB message arriving as sixteen 4096-byte frames therefore still returns
        // 65536.
        const std::size_t extra = (h[1] & 0x80) ? 4 : 0;
        scratch.resize(extra + n);
        asio::read(s, asio::buffer(scratch));
        total += static_cast<std::size_t>(n);
        if (h[0] & 0x80) return total;
    }
}

}  // namespace

struct cg::counts::Harness::State {
    // One thread per context, as the service runs them (net::IoThreads): Asio then
    // queues a post from its own thread without waking the reactor (an epoll_ctl).
    asio::io_context io{1};
    asio::ssl::context serverTls{asio::ssl::context::tls_server};
    // The relay's side toward the node. No verify mode is set, so OpenSSL's default lets the
    // self-signed certificate through.
    asio::ssl::context clientTls{asio::ssl::context::tls_client};
    // Keeps io.run() from returning while no console has work pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread ioThread;

    State() {
        // The process id keeps programs running at the same time out of each other's key files.
        const auto dir = std::filesystem::temp_directory_path() / ("cg-ws-counts-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string d = dir.string();
        const int made = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                      "-keyout " +
                                      d + "/k.pem -out " + d +
                                      "/c.pem -days 1 -subj /CN=localhost "
                                      ">/dev/null 2>&1")
                                         .c_str());
        if (made == 0) {
            serverTls.use_certificate_chain_file(d + "/c.pem");
            serverTls.use_private_key_file(d + "/k.pem", asio::ssl::context::pem);
        }
        // The contexts have loaded the files by now; removing them before the check below cleans
        // up after a failed openssl run too.
        std::filesystem::remove_all(dir);
        if (made != 0) throw std::runtime_error("openssl req could not make a certificate");
        // As the service's own client context does.
        SSL_CTX_set_mode(clientTls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        // Started last, after the steps that can throw: destroying a std::thread that is still
        // joinable would terminate the program.
        ioThread = std::thread([this] { io.run(); });
    }
    ~State() {
        work.reset();
        // Makes run() return even if relays are still suspended; the join must then finish before
        // the members the thread uses are destroyed.
        io.stop();
        ioThread.join();
    }
    // The I/O thread's counters, read on that thread.
    Counts ioCounts() {
        std::promise<Counts> p;
        // The tally is thread-local, so it has to be copied by a handler running on the I/O
        // thread. The caller blocks until then, which keeps the captured promise alive; calling
        // this from the I/O thread itself would deadlock.
        asio::post(io, [&] { p.set_value(tally); });
        return p.get_future().get();
    }
};

namespace {

using State = cg::counts::Harness::State;

struct Console {
    tcp::socket browserPeer;
    // Index 0 is the plain socket, index 1 the TLS stream; onNodePeer lets the same generic lambda
    // drive either.
    std::variant<tcp::socket, asio::ssl::stream<tcp::socket>> nodePeer;
    std::shared_ptr<Connection> browser, node;

    template <class F>
    auto onNodePeer(F f) {
        return std::visit(f, nodePeer);
    }
};

Console openConsole(State& s, asio::io_context& peerIo, bool tls) {
    tcp::acceptor acceptor(peerIo, {asio::ip::address_v4::loopback(), 0});
    tcp::socket browserOurs(s.io), nodeOurs(s.io);
    // The kernel completes a loopback connect before accept is called, so one thread can do both.
    // Connecting and accepting one pair at a time ensures each accepted socket belongs to the
    // connection just made.
    browserOurs.connect(acceptor.local_endpoint());
    tcp::socket browserPeer = acceptor.accept();
    nodeOurs.connect(acceptor.local_endpoint());
    tcp::socket nodePeerSocket = acceptor.accept();
    // Without this, Nagle's algorithm could hold back and merge small writes, which would change
    // the calls counted per message.
    for (auto* sock : {&browserOurs, &nodeOurs, &nodePeerSocket, &browserPeer}) sock->set_option(tcp::no_delay(true));
    // The node peer is only a placeholder until one of the branches below emplaces the real one.
    Console c{std::move(browserPeer), tcp::socket(peerIo), nullptr, nullptr};
    c.browser = Connection::create(cg::net::Stream(std::move(browserOurs)), Role::Server);
    if (tls) {
        asio::ssl::stream<tcp::socket> peerTls(std::move(nodePeerSocket), s.serverTls);
        cg::net::TlsSocket ours(std::move(nodeOurs), s.clientTls);
        // Both sides of the handshake must progress together: the peer's blocks in a thread of its
        // own while the relay's runs on the I/O thread and this thread waits.
        auto server = std::async(std::launch::async, [&] { peerTls.handshake(asio::ssl::stream_base::server); });
        std::promise<boost::system::error_code> handshaken;
        ours.async_handshake(asio::ssl::stream_base::client, [&](auto ec) { handshaken.set_value(ec); });
        if (auto ec = handshaken.get_future().get()) throw boost::system::system_error(ec);
        // Rethrows a failure on the peer's side, and makes sure its thread is done with peerTls
        // before that is moved.
        server.get();
        c.nodePeer.emplace<1>(std::move(peerTls));
        c.node = Connection::create(cg::net::Stream(std::move(ours)), Role::Client);
    } else {
        c.nodePeer.emplace<0>(std::move(nodePeerSocket));
        c.node = Connection::create(cg::net::Stream(std::move(nodeOurs)), Role::Client);
    }
    auto a = std::make_shared<CompletionSignal>(s.io.get_executor());
    auto b = std::make_shared<CompletionSignal>(s.io.get_executor());
    // One coroutine for each direction, both on s.io, so the single I/O thread's tally covers the
    // whole relay.
    asio::co_spawn(s.io, bridgeConnections(c.node, c.browser, a), asio::detached);
    asio::co_spawn(s.io, bridgeConnections(c.browser, c.node, b), asio::detached);
    return c;
}

// Expects a to be the earlier snapshot and messages to be above zero. If sends rise by 2000 over
// 2000 messages, the result is 1.00 send per message.
PerMessage perMessage(const Counts& a, const Counts& b, double messages) {
    PerMessage m;
    m.news = static_cast<double>(b.news - a.news) / messages;
    m.newBytes = static_cast<double>(b.newBytes - a.newBytes) / messages;
    m.sslAllocs = static_cast<double>(b.sslAllocs - a.sslAllocs) / messages;
    for (int i = 0; i < kCalls; ++i) m.calls[i] = static_cast<double>(b.calls[i] - a.calls[i]) / messages;
    return m;
}

PerMessage small(State& s, bool tls, int rounds) {
    asio::io_context peerIo;
    Console c = openConsole(s, peerIo, tls);
    const std::string request = frame(2, 64, true);
    const std::string reply = frame(2, 64, false);
    std::string scratchA, scratchB;
    // Strict ping-pong: the next request goes out only after the reply to the last one has been
    // read. The node thread uses scratchA and this thread scratchB, so they share no buffer.
    auto round = [&](int n) {
        std::thread node([&] {
            c.onNodePeer([&](auto& p) {
                for (int i = 0; i < n; ++i) {
                    readMessage(p, scratchA);
                    asio::write(p, asio::buffer(reply));
                }
            });
        });
        for (int i = 0; i < n; ++i) {
            asio::write(c.browserPeer, asio::buffer(request));
            readMessage(c.browserPeer, scratchB);
        }
        node.join();
    };
    round(200);  // warm-up: buffers, TLS state, coroutine frame caches
    const Counts a = s.ioCounts();
    round(rounds);
    const Counts b = s.ioCounts();
    // Closed after the second snapshot, so that teardown is not counted.
    c.browserPeer.close();
    // Each round relays a request and a reply, hence two messages.
    return perMessage(a, b, 2.0 * rounds);
}

PerMessage large(State& s, bool tls, int messages, bool down) {
    asio::io_context peerIo;
    Console c = openConsole(s, peerIo, tls);
    // 65536 bytes, just enough to need the 8-byte length form in frame.
    const std::size_t size = 64 << 10;
    const std::string fromNode = frame(2, size, false);
    const std::string fromBrowser = frame(2, size, true);
    std::string scratch;
    auto run = [&](int n) {
        // Writing needs its own thread: the writes block once the socket buffers fill up, and they
        // drain only while the loop below is reading.
        std::thread writer([&] {
            if (down) {
                c.onNodePeer([&](auto& p) {
                    for (int i = 0; i < n; ++i) asio::write(p, asio::buffer(fromNode));
                });
            } else {
                for (int i = 0; i < n; ++i) asio::write(c.browserPeer, asio::buffer(fromBrowser));
            }
        });
        for (int i = 0; i < n; ++i) {
            if (down) {
                readMessage(c.browserPeer, scratch);
            } else {
                c.onNodePeer([&](auto& p) { readMessage(p, scratch); });
            }
        }
        writer.join();
    };
    run(50);
    const Counts a = s.ioCounts();
    run(messages);
    const Counts b = s.ioCounts();
    c.browserPeer.close();
    return perMessage(a, b, messages);
}

}  // namespace

namespace cg::counts {

const char* caseName(Case c) {
    switch (c) {
        case Case::Small:
            return "small 64 B";
        case Case::LargeDown:
            return "large down";
        case Case::LargeUp:
            return "large up";
    }
    return "?";
}

double PerMessage::syscalls() const {
    double total = 0;
    for (double c : calls) total += c;
    return total;
}

double PerMessage::transfers() const {
    double total = 0;
    // Relies on the two epoll kinds coming last in Call; a new call that moves bytes has to be
    // placed before EpollWait to be included.
    for (int i = 0; i < EpollWait; ++i) total += calls[i];
    return total;
}

std::string PerMessage::byKind() const {
    std::string out;
    for (int i = 0; i < kCalls; ++i) {
        // Only an exact zero is skipped, so a rare call averaging 0.004 still appears, as 0.00.
        if (calls[i] == 0) continue;
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.2f", out.empty() ? "" : ", ", kCallNames[i], calls[i]);
        out += part;
    }
    return out;
}

bool countingOpenSsl() { return sslCounting; }

Harness::Harness() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Harness::~Harness() = default;

PerMessage Harness::measure(Case what, bool tls, int messages) {
    switch (what) {
        case Case::Small:
            // For this case messages means round trips, so twice as many messages are relayed.
            return small(*state_, tls, messages);
        case Case::LargeDown:
            return large(*state_, tls, messages, true);
        case Case::LargeUp:
            return large(*state_, tls, messages, false);
    }
    // Reached only for a value outside the enumerators; all averages are then zero.
    return {};
}

}  // namespace cg::counts
