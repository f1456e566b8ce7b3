#pragma once

#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

// A socket read whose attempt runs where Asio runs its own: at once when it
// is started, and again from the reactor each time the socket reports input.
//
// The attempt says whether it left the socket empty (the kernel tells with
// the read, see socket_read.hpp). Then the next read is queued without any
// system call: Asio's own reads try a recv first whatever the last one found
// (one answered EAGAIN per message for a console that talks in small
// messages), and its readiness wait re-arms the descriptor (an epoll_ctl per
// wait). A relay waits for almost every message, so these two calls were a
// third of its system calls. The reactor forgets "empty" at the next
// readiness report, so input that comes in meanwhile is never missed.
//
// What such a read does not see is a reset that came in together with the
// bytes that emptied the socket (the kernel reports it once, and it is not
// input): a wait that nothing else bounds looks first (Stream::lastReadLeftEmpty).
//
// This stands on the internals of Asio's epoll reactor (the operation type,
// its speculative-attempt flag, the socket's per-descriptor data), which are
// not a public interface: check them before building with another Boost.
static_assert(BOOST_VERSION / 100 == 1081, "reactor_read.hpp relies on Asio's epoll reactor as in Boost 1.81");
#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "reactor_read.hpp relies on Asio's epoll reactor"
#endif

namespace cg::net {

// What one attempt of a read came to.
enum class ReadAttempt {
    NotReady,   // nothing yet: wait for the socket to report input
    Done,       // finished (bytes or an error); the socket may hold more
    DoneEmpty,  // finished with bytes, and the socket is empty after them
};

// The reactor that serves a socket's I/O context, looked up once for a
// connection: Asio's lookup takes a lock and compares type names, a few
// per cent of a small message's cost when done for every read.
class SocketReactor {
public:
    SocketReactor() = default;  // none: a stream that is not a socket
    explicit SocketReactor(boost::asio::ip::tcp::socket& socket)
        : reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(
              boost::asio::query(socket.get_executor(), boost::asio::execution::context))) {}
    boost::asio::detail::reactor& get() const { return *reactor_; }

private:
    boost::asio::detail::reactor* reactor_ = nullptr;
};

namespace reactor_read_detail {

namespace adetail = boost::asio::detail;

// Reaches the socket's implementation (its descriptor and the reactor's
// per-descriptor data), which basic_socket keeps protected.
struct SocketAccess : boost::asio::ip::tcp::socket {
    static auto& implementation(boost::asio::ip::tcp::socket& socket) {
        return (socket.*(&SocketAccess::impl_)).get_implementation();
    }
};

// Per-operation cancellation, as Asio's socket operations do it.
class Cancellation {
public:
    Cancellation(adetail::reactor* reactor, adetail::reactor::per_descriptor_data* data, int descriptor)
        : reactor_(reactor), data_(data), descriptor_(descriptor) {}
    void operator()(boost::asio::cancellation_type_t type) {
        using boost::asio::cancellation_type;
        if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
            reactor_->cancel_ops_by_key(descriptor_, *data_, adetail::reactor::read_op, this);
    }

private:
    adetail::reactor* reactor_;
    adetail::reactor::per_descriptor_data* data_;
    int descriptor_;
};

// Set while an operation is being started on this thread: an attempt made
// then is the speculative one; any other comes from a readiness report.
inline thread_local bool starting = false;

template <class Attempt, class Handler, class IoExecutor, bool IsWait>
class Op : public adetail::reactor_op {
public:
    BOOST_ASIO_DEFINE_HANDLER_PTR(Op);

    Op(Attempt& attempt, Handler& handler, const IoExecutor& executor)
        : reactor_op(boost::system::error_code(), &Op::perform, &Op::complete),
          attempt_(std::move(attempt)),
          handler_(std::move(handler)),
          work_(handler_, executor) {}

    static status perform(reactor_op* base) {
        auto* o = static_cast<Op*>(base);
        switch (o->attempt_(o->ec_, o->bytes_transferred_)) {
            case ReadAttempt::NotReady:
                return not_done;
            case ReadAttempt::DoneEmpty:
                return done_and_exhausted;
            case ReadAttempt::Done:
                break;
        }
        return done;
    }

    static void complete(void* owner, adetail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<Op*>(base);
        ptr p = {std::addressof(o->handler_), o, o};
        adetail::handler_work<Handler, IoExecutor> work(std::move(o->work_));
        // The handler is moved out before the operation's memory goes back,
        // as the handler may own that memory.
        auto upcall = [&](auto bound) {
            p.h = std::addressof(bound.handler_);
            p.reset();
            if (owner) {
                adetail::fenced_block fence(adetail::fenced_block::half);
                work.complete(bound, bound.handler_);
            }
        };
        if constexpr (IsWait)
            upcall(adetail::binder1<Handler, boost::system::error_code>(o->handler_, o->ec_));
        else
            upcall(adetail::binder2<Handler, boost::system::error_code, std::size_t>(o->handler_, o->ec_,
                                                                                     o->bytes_transferred_));
    }

private:
    Attempt attempt_;
    Handler handler_;
    adetail::handler_work<Handler, IoExecutor> work_;
};

template <bool IsWait, class Attempt, class Handler>
void start(boost::asio::ip::tcp::socket& socket, SocketReactor served, Attempt attempt, Handler handler) {
    using Executor = boost::asio::ip::tcp::socket::executor_type;
    using ReadOp = Op<Attempt, Handler, Executor, IsWait>;
    auto& impl = SocketAccess::implementation(socket);
    auto& reactor = served.get();
    const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);

    typename ReadOp::ptr p = {std::addressof(handler), ReadOp::ptr::allocate(handler), nullptr};
    p.p = new (p.v) ReadOp(attempt, handler, socket.get_executor());
    if (slot.is_connected())
        p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_);

    if ((impl.state_ & adetail::socket_ops::non_blocking) == 0 &&
        !adetail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
        reactor.post_immediate_completion(p.p, continuation);
    } else {
        starting = true;
        reactor.start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
        starting = false;
    }
    p.v = p.p = nullptr;
}

}  // namespace reactor_read_detail

// Reads from `socket` through `attempt(ec, bytes)`, called where the
// socket's I/O context runs until it returns something other than NotReady;
// completes with the error and byte count it set. NotReady only after the
// socket answered EAGAIN (only new input reports the socket again). DoneEmpty
// only when the socket is empty and the attempt holds nothing it read and did
// not hand out: the next read waits for new input before attempting anything.
template <class Attempt, class Token>
auto asyncReadWhenReady(boost::asio::ip::tcp::socket& socket, SocketReactor reactor, Attempt attempt, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [&socket, reactor](auto handler, Attempt a) {
            reactor_read_detail::start<false>(socket, reactor, std::move(a), std::move(handler));
        },
        token, std::move(attempt));
}

// Completes when the socket has input (or has ended), without reading it, as
// Asio's wait_read does; but after a read that left the socket empty it waits
// for new input with no system call, where Asio's wait re-arms the descriptor.
// So it does not see a reset that came in together with the bytes of that
// read: wait so only where something written since would have failed on it
// (between an answer and the next request).
template <class Token>
auto asyncWaitInput(boost::asio::ip::tcp::socket& socket, SocketReactor reactor, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [&socket, reactor](auto handler) {
            // Started with input perhaps there already: look without taking it.
            // From the reactor: it has just reported input.
            auto attempt = [fd = socket.native_handle()](boost::system::error_code&, std::size_t&) {
                if (!reactor_read_detail::starting) return ReadAttempt::Done;
                char byte = 0;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadAttempt::NotReady;
                return ReadAttempt::Done;  // input, its end, or an error for the read to report
            };
            reactor_read_detail::start<true>(socket, reactor, std::move(attempt), std::move(handler));
        },
        token);
}

}  // namespace cg::net
