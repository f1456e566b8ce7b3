// TlsSocket against Asio's own TLS stream as the peer: the bytes, both
// directions at once, and how each kind of ending shows.
#include "net/tls_socket.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <random>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using cg::net::TlsSocket;

// A throwaway P-256 key and a self-signed certificate, made in memory.
struct Identity {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    Identity() {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The validity starts a minute in the past and ends an hour from now, so the certificate
        // is valid as soon as it is made.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Using the subject as issuer makes the certificate self-signed. The signature covers the
        // fields as they stand, so X509_sign has to come last.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    // An SSL_CTX takes its own references to the certificate and key, so contexts do not depend on
    // this object after they are set up.
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Made on first use and then shared, so key generation happens once per process. Initialization of
// a local static is thread-safe.
const Identity& identity() {
    static const Identity id;
    return id;
}

asio::ssl::context serverContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx.native_handle(), identity().cert);
    SSL_CTX_use_PrivateKey(ctx.native_handle(), identity().key);
    return ctx;
}

// No verify mode is set, and by default an OpenSSL client completes the handshake without checking
// the chain, so the self-signed certificate is accepted. SSL_MODE_RELEASE_BUFFERS lets OpenSSL
// free its record buffers while a connection is idle, so the tests also run with buffers that come
// and go.
asio::ssl::context clientContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

using Role = asio::ssl::stream_base::handshake_type;
Role opposite(Role r) {
    return r == asio::ssl::stream_base::client ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
}

// Our end (a TlsSocket driven by `io` on this thread) connected to Asio's TLS
// stream (blocking calls on the peer thread).
class Pair {
public:
    // Returns with both handshakes finished, so a test can exchange data at once. The contexts are
    // created before the streams that use them, and ours_ is optional because it can be built only
    // once the socket is connected.
    explicit Pair(Role ours)
        : ourContext_(ours == asio::ssl::stream_base::client ? clientContext() : serverContext()),
          peerContext_(ours == asio::ssl::stream_base::client ? serverContext() : clientContext()),
          peer_(peerIo_, peerContext_) {
        // Port 0 lets the system pick a free port, which local_endpoint then reports.
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        tcp::socket mine(io);
        // Connecting before accepting works on one thread because the kernel completes the
        // connection in the listen queue.
        mine.connect(acceptor.local_endpoint());
        acceptor.accept(peer_.next_layer());
        ours_.emplace(std::move(mine), ourContext_);
        // Each side of a handshake waits for the other, so the blocking one needs its own thread
        // while io.run drives ours.
        std::thread peerHandshake([&] { peer_.handshake(opposite(ours)); });
        // Starts as an error so that a handler which never runs fails the check below instead of
        // passing as success.
        error_code handshakeError = asio::error::would_block;
        ours_->async_handshake(ours, [&](error_code ec) { handshakeError = ec; });
        io.run();
        // run leaves the io_context stopped once it is out of work, and without restart the later
        // run call would return immediately.
        io.restart();
        peerHandshake.join();
        EXPECT_FALSE(handshakeError) << handshakeError.message();
    }

    TlsSocket& ours() { return *ours_; }
    asio::ssl::stream<tcp::socket>& peer() { return peer_; }

    // Runs `body` on our side while `peerWork` runs on the peer thread.
    template <class Body, class PeerWork>
    void run(Body body, PeerWork peerWork) {
        // The peer thread makes blocking calls, so it must already be running when io.run starts
        // to drive our side. io.run returns when the body and any write started beside it have
        // ended. It leaves io stopped again, so a Pair serves for one call of run.
        std::thread peerThread(peerWork);
        // The coroutine may refer to captures inside body, which stays alive as a parameter until
        // io.run has returned. An exception from the coroutine is rethrown out of io.run into the
        // test.
        asio::co_spawn(io, body(), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        io.run();
        peerThread.join();
    }

    // Writes `data` in a coroutine of its own, beside whatever runs.
    void startWrite(const std::string& data, error_code& error) {
        // Both data and error are held by reference and used after this function returns, so the
        // caller must keep them alive until io.run has finished. The error is assigned when the
        // whole write ends.
        asio::co_spawn(
            io,
            [this, &data, &error]() -> asio::awaitable<void> {
                std::tie(error, std::ignore) =
                    co_await asio::async_write(ours(), asio::buffer(data), as_tuple(use_awaitable));
            },
            asio::detached);
    }

    // Declared before the other members, and so destroyed after ours_, whose socket depends on it.
    asio::io_context io;

private:
    asio::ssl::context ourContext_, peerContext_;
    asio::io_context peerIo_;
    asio::ssl::stream<tcp::socket> peer_;
    std::optional<TlsSocket> ours_;
};

// The size is also the seed, so a given length yields the same bytes on each run. Varied bytes
// reveal lost, repeated or reordered blocks that a constant fill would hide.
std::string randomBytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class TlsSocketRoles : public testing::TestWithParam<Role> {};

// The peer echoes; we write 4 MiB and read it back concurrently, so writes
// meet a full socket while a read is pending on the same connection.
TEST_P(TlsSocketRoles, CarriesBothDirectionsAtOnce) {
    Pair pair(GetParam());
    const std::string sent = randomBytes(4 << 20);
    std::string received(sent.size(), '\0');
    error_code writeError, readError;
    pair.run(
        [&]() -> asio::awaitable<void> {
            // The write has to run beside the read. If it had to finish first, the peer would
            // block on echoing into a full connection, stop reading, and neither side would move
            // on.
            pair.startWrite(sent, writeError);
            std::tie(readError, std::ignore) =
                co_await asio::async_read(pair.ours(), asio::buffer(received), as_tuple(use_awaitable));
        },
        [&] {
            std::array<char, 50000> chunk;
            // read_some may return any part of the data, so the loop counts bytes, not reads,
            // until all 4194304 have been echoed.
            for (std::size_t echoed = 0; echoed < sent.size();) {
                const std::size_t n = pair.peer().read_some(asio::buffer(chunk));
                asio::write(pair.peer(), asio::buffer(chunk.data(), n));
                echoed += n;
            }
        });
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_FALSE(readError) << readError.message();
    // Comparing to a bool keeps a mismatch from printing both 4 MiB strings.
    EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(Roles, TlsSocketRoles,
                         testing::Values(asio::ssl::stream_base::client, asio::ssl::stream_base::server),
                         [](const auto& p) {
                             return std::string(p.param == asio::ssl::stream_base::client ? "Client" : "Server");
                         });

// A header written in pieces arrives as one record: the peer's single read
// (which returns at most one record) sees all of it.
TEST(TlsSocket, WritesSmallPiecesAsOneRecord) {
    Pair pair(asio::ssl::stream_base::client);
    const std::array<asio::const_buffer, 4> pieces{asio::buffer("GET ", 4), asio::buffer("/ready", 6),
                                                   asio::buffer(" HTTP/1.1", 9), asio::buffer("\r\n\r\n", 4)};
    std::size_t written = 0;
    std::string firstRead;
    pair.run(
        [&]() -> asio::awaitable<void> {
            std::tie(std::ignore, written) = co_await asio::async_write(pair.ours(), pieces, as_tuple(use_awaitable));
        },
        [&] {
            std::array<char, 100> chunk;
            firstRead.assign(chunk.data(), pair.peer().read_some(asio::buffer(chunk)));
        });
    EXPECT_EQ(written, 23u);
    EXPECT_EQ(firstRead, "GET /ready HTTP/1.1\r\n\r\n");
}

// A large write's records are gathered for one send. Toward a peer that is not
// reading, writeNow takes all the bytes it can encrypt and keeps the records
// the socket did not take (holdsOutput); async_flush sends them once the peer
// reads, and the peer gets every byte in order.
TEST(TlsSocket, RecordsTheSocketDidNotTakeWaitForTheFlush) {
    Pair pair(asio::ssl::stream_base::client);
    // A small send buffer, so that one 64 KiB message already fills it.
    pair.ours().next_layer().set_option(asio::socket_base::send_buffer_size(16 << 10));
    const std::string sent = randomBytes(64 << 10);
    std::size_t taken = 0;
    bool heldAfterWrite = false, heldAfterFlush = true;
    error_code writeError, flushError;
    std::string received;
    std::atomic<bool> written{false};
    pair.run(
        [&]() -> asio::awaitable<void> {
            taken = pair.ours().writeNow(asio::buffer(sent), writeError);
            heldAfterWrite = pair.ours().holdsOutput();
            written = true;
            std::tie(flushError) = co_await pair.ours().async_flush(as_tuple(use_awaitable));
            heldAfterFlush = pair.ours().holdsOutput();
        },
        [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!written && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::array<char, 20000> chunk;
            while (received.size() < sent.size()) {
                const std::size_t n = pair.peer().read_some(asio::buffer(chunk));
                received.append(chunk.data(), n);
            }
        });
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(taken, sent.size());
    EXPECT_TRUE(heldAfterWrite);
    EXPECT_FALSE(flushError) << flushError.message();
    EXPECT_FALSE(heldAfterFlush);
    EXPECT_TRUE(received == sent);
}

// Waits, five seconds at most, until our side has finished `count` reads.
void awaitReads(const std::atomic<int>& reads, int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (reads.load() < count && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// How the peer leaves (`reads` counts the reads our side has finished), and what
// our pending read then reports.
struct Ending {
    const char* name;
    void (*act)(asio::ssl::stream<tcp::socket>&, const std::atomic<int>& reads);
    error_code expected;
};

class TlsSocketEndings : public testing::TestWithParam<Ending> {};

// How the peer leaves decides what our pending read reports, as with Asio's stream.
TEST_P(TlsSocketEndings, ReportTheWayThePeerLeft) {
    Pair pair(asio::ssl::stream_base::client);
    error_code readError;
    std::size_t got = 0;
    std::atomic<int> reads{0};
    std::array<char, 64> buffer;
    pair.run(
        [&]() -> asio::awaitable<void> {
            std::tie(readError, got) =
                co_await pair.ours().async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            ++reads;
            if (!readError && got == 5)
                std::tie(readError, got) =
                    co_await pair.ours().async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
            ++reads;
        },
        [&] {
            asio::write(pair.peer(), asio::buffer("hello", 5));
            // The peer leaves once the hello has been read, with our next read pending.
            awaitReads(reads, 1);
            GetParam().act(pair.peer(), reads);
        });
    EXPECT_EQ(readError, GetParam().expected) << readError.message();
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsSocketEndings,
                         testing::Values(Ending{"CloseNotify",
                                                [](asio::ssl::stream<tcp::socket>& p, const std::atomic<int>& reads) {
                                                    // Asio's shutdown sends close_notify and then waits for the
                                                    // answer, which we do not send: end that wait from outside,
                                                    // once our read has seen the close_notify.
                                                    std::thread closing([&p] {
                                                        error_code ignored;
                                                        p.shutdown(ignored);
                                                    });
                                                    awaitReads(reads, 2);
                                                    ::shutdown(p.next_layer().native_handle(), SHUT_RD);
                                                    closing.join();
                                                },
                                                asio::error::eof},
                                         Ending{"TcpCloseWithoutCloseNotify",
                                                [](asio::ssl::stream<tcp::socket>& p, const std::atomic<int>&) {
                                                    p.next_layer().close();
                                                },
                                                asio::ssl::error::stream_truncated},
                                         Ending{"Reset",
                                                [](asio::ssl::stream<tcp::socket>& p, const std::atomic<int>&) {
                                                    p.next_layer().set_option(asio::socket_base::linger(true, 0));
                                                    p.next_layer().close();
                                                },
                                                asio::error::connection_reset}),
                         [](const auto& p) { return std::string(p.param.name); });

// Closing the socket underneath ends a pending read and a write that waits for
// a full socket at once, with no peer action.
TEST(TlsSocket, ClosingTheSocketEndsPendingOperations) {
    Pair pair(asio::ssl::stream_base::client);
    // The peer never reads in this test, and 16 MiB is meant to exceed what the socket buffers
    // take, so the write is still waiting when the socket closes.
    const std::string big(16 << 20, 'x');
    error_code readError, writeError;
    std::array<char, 64> buffer;
    const auto started = std::chrono::steady_clock::now();
    pair.run(
        [&]() -> asio::awaitable<void> {
            pair.startWrite(big, writeError);
            asio::steady_timer timer(pair.io, std::chrono::milliseconds(200));
            // The closer runs as a separate coroutine because the read below suspends this one. It
            // uses the timer in this coroutine's frame, which stays alive since the read is
            // pending until the close.
            asio::co_spawn(
                pair.io,
                [&]() -> asio::awaitable<void> {
                    co_await timer.async_wait(use_awaitable);
                    pair.ours().next_layer().close();
                },
                asio::detached);
            std::tie(readError, std::ignore) =
                co_await pair.ours().async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        },
        [] {});
    // Closing cancels the pending socket operations, so both sides of the stream must report
    // operation_aborted and not an end of file.
    EXPECT_EQ(readError, asio::error::operation_aborted) << readError.message();
    EXPECT_EQ(writeError, asio::error::operation_aborted) << writeError.message();
    // The close comes after 200 ms, so the bound leaves ample slack but still catches an operation
    // that ends through some much later timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A peer that does not speak TLS fails the handshake with OpenSSL's reason.
TEST(TlsSocket, HandshakeWithAPlainTextPeerFails) {
    // Pair does not fit here because its constructor expects the handshake to succeed. One thread
    // is enough, as the peer's whole part is a short write.
    asio::io_context io;
    auto ctx = clientContext();
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket mine(io);
    mine.connect(acceptor.local_endpoint());
    tcp::socket peer = acceptor.accept();
    // The reply is sent before our handshake begins. The client then finds "HTTP/" where the five
    // bytes of a TLS record header belong, and the version field in it does not match.
    asio::write(peer, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")));
    TlsSocket tls(std::move(mine), ctx);
    error_code handshakeError;
    tls.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) { handshakeError = ec; });
    io.run();
    // Error categories are identified by address, so this shows that the error comes from OpenSSL
    // and not from the socket.
    EXPECT_EQ(&handshakeError.category(), &asio::error::get_ssl_category());
    EXPECT_EQ(handshakeError.message(), "wrong version number (SSL routines)");
}

}  // namespace
