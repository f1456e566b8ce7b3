#include "pve/curl_driver.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <stdexcept>

#include "pve/http_client.hpp"

namespace cg::pve {

asio::execution_context::id CurlDriver::id;

// One socket libcurl waits on. Sockets opened for libcurl here (all of its
// connections) are owned, and closed here when libcurl says so; any other
// socket it hands over (a resolver's wake-up pipe) is only watched.
struct CurlDriver::Watch {
    Watch(asio::io_context& io, curl_socket_t fd, bool ownsSocket) : descriptor(io), socket(fd), owned(ownsSocket) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t socket;
    bool owned;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waitingToRead = false;
    bool waitingToWrite = false;
    bool gone = false;  // closed or handed back: no wait may start or act again
};

// One transfer under way, in the frame of the coroutine that awaits it.
struct CurlDriver::Pending {
    explicit Pending(asio::io_context& io) : wake(io) {}
    asio::steady_timer wake;  // its wait ends when the transfer does
    std::optional<CURLcode> result;
    int socketError = 0;
    bool attached = false;
    CurlDriver* driver = nullptr;
};

namespace {

template <class T>
void set(CURL* easy, CURLoption option, T value) {
    (void)curl_easy_setopt(easy, option, value);
}

}  // namespace

CurlDriver::CurlDriver(asio::io_context& io)
    : asio::execution_context::service(io), io_(io), multi_(nullptr), share_(nullptr), timer_(io) {
    initHttpClient();
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    if (multi_ == nullptr || share_ == nullptr) {
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (share_ != nullptr) curl_share_cleanup(share_);
        throw std::bad_alloc();
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Only TLS sessions: a resumed handshake is invisible to the node's API,
    // while a shared cookie or connection would not be. Every user of the
    // share runs on this context's thread, so it needs no locks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlDriver::~CurlDriver() {
    // Transfers are gone by now: their coroutines ended, or were destroyed with
    // the context's handlers. Cleaning up may still close sockets through the
    // callbacks, so the watches go last.
    curl_multi_cleanup(multi_);
    for (auto& [fd, watch] : watches_) {
        watch->gone = true;
        boost::system::error_code ignored;
        if (watch->owned)
            watch->descriptor.close(ignored);
        else
            (void)watch->descriptor.release();
    }
    watches_.clear();
    curl_share_cleanup(share_);
}

void CurlDriver::shutdown() {
    boost::system::error_code ignored;
    timer_.cancel();
    for (auto& [fd, watch] : watches_) watch->descriptor.cancel(ignored);
}

CurlDriver& CurlDriver::of(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr) throw std::logic_error("Proxmox calls need an io_context executor");
    return asio::use_service<CurlDriver>(io->context());
}

CurlDriver::Pending* CurlDriver::pendingOf(CURL* easy) {
    char* data = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data) != CURLE_OK) return nullptr;
    return reinterpret_cast<Pending*>(data);
}

asio::awaitable<TransferEnd> CurlDriver::perform(CURL* easy, Clock::time_point deadline) {
    Pending pending(io_);
    pending.driver = this;
    set(easy, CURLOPT_PRIVATE, static_cast<void*>(&pending));
    if (tlsResumption()) set(easy, CURLOPT_SHARE, share_);
    set(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::onOpenSocket);
    set(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&pending));
    set(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::onCloseSocket);
    set(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK)
        co_return TransferEnd{TransferEnd::How::Finished, CURLE_OUT_OF_MEMORY};
    pending.attached = true;
    // However this frame ends (also destroyed unresumed when the context goes),
    // libcurl lets go of the transfer and its connection first.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        Pending& pending;
        ~Detach() {
            if (pending.attached) curl_multi_remove_handle(multi, easy);
            pending.attached = false;
            set(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
            set(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
        }
    } detach{multi_, easy, pending};

    pending.wake.expires_at(deadline);
    const auto [waited] = co_await pending.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (pending.result) co_return TransferEnd{TransferEnd::How::Finished, *pending.result, pending.socketError};
    const auto how =
        waited == asio::error::operation_aborted ? TransferEnd::How::Cancelled : TransferEnd::How::TimedOut;
    co_return TransferEnd{how, CURLE_OK, pending.socketError};
}

void CurlDriver::finishEarly(CURL* easy, CURLcode code) {
    if (Pending* pending = pendingOf(easy); pending != nullptr && pending->attached) finish(easy, *pending, code);
}

void CurlDriver::finish(CURL* easy, Pending& pending, CURLcode code) {
    curl_multi_remove_handle(multi_, easy);
    pending.attached = false;
    pending.result = code;
    pending.wake.cancel();
}

void CurlDriver::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Read both before the handle leaves: the message dies with it.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        if (Pending* pending = pendingOf(easy); pending != nullptr && pending->attached)
            finish(easy, *pending, code);
        else
            curl_multi_remove_handle(multi_, easy);
    }
}

void CurlDriver::arm(const std::shared_ptr<Watch>& watch) {
    using Wait = asio::posix::descriptor_base::wait_type;
    if (watch->gone) return;
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->waitingToRead) {
        watch->waitingToRead = true;
        watch->descriptor.async_wait(Wait::wait_read, [this, watch](const boost::system::error_code& error) {
            watch->waitingToRead = false;
            onReady(watch, CURL_CSELECT_IN, error);
        });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->waitingToWrite) {
        watch->waitingToWrite = true;
        watch->descriptor.async_wait(Wait::wait_write, [this, watch](const boost::system::error_code& error) {
            watch->waitingToWrite = false;
            onReady(watch, CURL_CSELECT_OUT, error);
        });
    }
}

void CurlDriver::onReady(const std::shared_ptr<Watch>& watch, int event, const boost::system::error_code& error) {
    if (watch->gone) return;
    if (error == asio::error::operation_aborted) {
        // Stopped while libcurl changed its mind; it may want the wait again.
        arm(watch);
        return;
    }
    if (error) {
        act(watch->socket, CURL_CSELECT_ERR);
        return;
    }
    const int wantedBit = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wanted & wantedBit) != 0) act(watch->socket, event);
    arm(watch);
}

int CurlDriver::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) noexcept {
    auto& driver = *static_cast<CurlDriver*>(self);
    try {
        auto found = driver.watches_.find(socket);
        if (what == CURL_POLL_REMOVE) {
            if (found == driver.watches_.end()) return 0;
            const std::shared_ptr<Watch> watch = found->second;
            watch->wanted = 0;
            boost::system::error_code ignored;
            if (watch->owned) {
                watch->descriptor.cancel(ignored);  // closed when libcurl closes it
            } else {
                watch->gone = true;
                driver.watches_.erase(found);
                (void)watch->descriptor.release();
            }
            return 0;
        }
        std::shared_ptr<Watch> watch;
        if (found != driver.watches_.end()) {
            watch = found->second;
        } else {
            watch = std::make_shared<Watch>(driver.io_, socket, false);
            boost::system::error_code error;
            watch->descriptor.assign(socket, error);
            if (error) return -1;
            driver.watches_.emplace(socket, watch);
        }
        watch->wanted = what;
        driver.arm(watch);
        return 0;
    } catch (...) {
        return -1;  // out of memory: libcurl fails the transfer
    }
}

int CurlDriver::onTimer(CURLM*, long timeoutMs, void* self) noexcept {
    auto& driver = *static_cast<CurlDriver*>(self);
    try {
        if (timeoutMs < 0) {
            driver.timer_.cancel();
            return 0;
        }
        // Also for 0: libcurl must not be called back from inside its own call.
        driver.timer_.expires_after(std::chrono::milliseconds(timeoutMs));
        driver.timer_.async_wait([&driver](const boost::system::error_code& error) {
            if (!error) driver.act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    } catch (...) {
        return -1;
    }
}

curl_socket_t CurlDriver::onOpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) noexcept {
    auto* pending = static_cast<Pending*>(data);
    if (pending == nullptr || purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        pending->socketError = errno;
        return CURL_SOCKET_BAD;
    }
    CurlDriver& driver = *pending->driver;
    try {
        auto watch = std::make_shared<Watch>(driver.io_, fd, true);
        boost::system::error_code error;
        watch->descriptor.assign(fd, error);
        if (error) {
            ::close(fd);
            pending->socketError = error.value();
            return CURL_SOCKET_BAD;
        }
        driver.watches_[fd] = std::move(watch);
        return fd;
    } catch (...) {
        ::close(fd);
        pending->socketError = ENOMEM;
        return CURL_SOCKET_BAD;
    }
}

int CurlDriver::onCloseSocket(void* self, curl_socket_t socket) noexcept {
    auto& driver = *static_cast<CurlDriver*>(self);
    const auto found = driver.watches_.find(socket);
    if (found == driver.watches_.end()) return ::close(socket);
    const std::shared_ptr<Watch> watch = found->second;
    driver.watches_.erase(found);
    watch->gone = true;
    boost::system::error_code error;
    if (watch->owned) {
        watch->descriptor.close(error);
    } else {
        (void)watch->descriptor.release();
        if (::close(socket) != 0) return -1;
    }
    return error ? -1 : 0;
}

}  // namespace cg::pve
