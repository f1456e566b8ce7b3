#pragma once

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <unordered_map>

namespace cg::pve {

namespace asio = boost::asio;

// How one transfer ended.
struct TransferEnd {
    enum class How {
        Finished,   // libcurl ended it: `code` says how
        TimedOut,   // the deadline passed first; the transfer was abandoned
        Cancelled,  // the awaiting coroutine was cancelled; the transfer was abandoned
    };
    How how = How::Finished;
    CURLcode code = CURLE_OK;
    // errno of the last socket libcurl asked for and could not have (EMFILE:
    // the process is out of descriptors), 0 when every socket was had.
    int socketError = 0;
};

// libcurl's multi interface, driven by one io_context: every socket libcurl
// uses is an Asio descriptor waited on by that context's thread, and libcurl's
// timeouts are one Asio timer. A console runs on one io_context for its whole
// life, so its API calls run on the thread that owns it: no call needs a thread
// of its own, and none waits for another.
//
// One per io_context (an Asio service, made on first use). The transfers of one
// context share their TLS sessions, so a node's TLS handshakes can resume;
// they share no connections and no cookies.
class CurlDriver : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    static asio::execution_context::id id;

    explicit CurlDriver(asio::io_context& io);
    ~CurlDriver() override;
    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

    // The driver of the io_context behind `executor` (an io_context's executor).
    static CurlDriver& of(const asio::any_io_executor& executor);

    // Runs the prepared easy handle until libcurl finishes it, `deadline`
    // passes or the awaiting coroutine is cancelled. An abandoned transfer is
    // taken off the driver (its connection closed) before this returns. Call it
    // from this driver's io_context; the handle may be run again afterwards.
    asio::awaitable<TransferEnd> perform(CURL* easy, Clock::time_point deadline);

    // Ends a running transfer now, as if libcurl had ended it with `code`.
    void finishEarly(CURL* easy, CURLcode code);

    // Descriptors held for libcurl now (for tests and diagnostics).
    std::size_t watchedSockets() const { return watches_.size(); }

private:
    struct Watch;
    struct Pending;

    void shutdown() override;
    static Pending* pendingOf(CURL* easy);

    void arm(const std::shared_ptr<Watch>& watch);
    void onReady(const std::shared_ptr<Watch>& watch, int event, const boost::system::error_code& error);
    // Lets libcurl act on `socket` (or on its timeout) and hands out the transfers it finished.
    void act(curl_socket_t socket, int events);
    void finish(CURL* easy, Pending& pending, CURLcode code);

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData) noexcept;
    static int onTimer(CURLM* multi, long timeoutMs, void* self) noexcept;
    static curl_socket_t onOpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int onCloseSocket(void* self, curl_socket_t socket) noexcept;

    asio::io_context& io_;
    CURLM* multi_;
    CURLSH* share_;
    asio::steady_timer timer_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace cg::pve
