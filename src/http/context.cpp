#include "http/context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <ctime>

#include "http/client_ip.hpp"
#include "http/url.hpp"

namespace cg::http {

namespace bhttp = beast::http;

// Stream, buffer and request are held by reference and must outlive the context; path and
// endpoints are its own copies.
Context::Context(net::Stream& stream, beast::flat_buffer& buffer, BeastRequest& request, std::string path,
                 tcp::endpoint peer, tcp::endpoint local)
    : stream_(stream),
      buffer_(buffer),
      request_(request),
      path_(std::move(path)),
      peer_(std::move(peer)),
      local_(std::move(local)),
      keepAlive_(request.keep_alive()) {}

std::string_view Context::rawQuery() const {
    // Only the first question mark separates: "/a?x=1?y" gives "x=1?y". The view points into the
    // request's target.
    const std::string_view target = request_.target();
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Decoded afresh at each lookup, not kept: a console's request lives as long as
// the console, hours maybe, and its query is mostly the token (a few hundred
// bytes per console that nothing reads again). Routes look up a handful of names.
std::optional<std::string> Context::queryValue(std::string_view name) const {
    return firstValue(parseQuery(rawQuery()), name);
}

std::string_view Context::header(std::string_view name) const {
    const auto it = request_.find(name);
    return it == request_.end() ? std::string_view{} : std::string_view(it->value());
}

std::vector<std::string_view> Context::headerValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (auto [it, end] = request_.equal_range(name); it != end; ++it) values.push_back(it->value());
    return values;
}

namespace {

// The peer's address in canonical text; IPv4 clients of the dual-stack socket
// (::ffff:a.b.c.d) as plain IPv4, written without going through inet_ntop.
std::string canonicalPeer(const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    // Only IPv6 addresses that are not mapped get here; the rest are built from four octets, at
    // most 15 characters.
    if (!address.is_v4()) return address.to_string();
    std::string out;
    out.reserve(15);
    for (const unsigned char octet : address.to_v4().to_bytes()) {
        if (!out.empty()) out.push_back('.');
        out += std::to_string(octet);
    }
    return out;
}

}  // namespace

std::string Context::clientIp() const {
    return clientIpForPeer(canonicalPeer(peer_), header("X-Forwarded-For"), header("X-Real-IP"));
}

// A later value for the same name replaces the earlier one. respond() copies these fields, so a
// call after it changes nothing on the wire.
void Context::setHeader(std::string_view name, std::string_view value) { responseHeaders_.set(name, value); }

asio::awaitable<void> Context::respond(int status, std::string contentType, std::string body) {
    if (written_ || hijacked_) co_return;
    status_ = status;
    written_ = true;
    const bool bodyAllowed = !(status >= 100 && status < 200) && status != 204 && status != 304;
    const bool headRequest = request_.method() == bhttp::verb::head;

    bhttp::response<bhttp::string_body> res;
    res.result(static_cast<unsigned>(status));
    res.version(request_.version());
    for (const auto& f : responseHeaders_) res.insert(f.name_string(), f.value());
    res.set(bhttp::field::date, httpDate());
    if (bodyAllowed) {
        if (!contentType.empty() && res.find(bhttp::field::content_type) == res.end())
            res.set(bhttp::field::content_type, contentType);
        res.content_length(body.size());
    }
    const std::size_t length = bodyAllowed ? body.size() : 0;
    if (bodyAllowed && !headRequest) res.body() = std::move(body);
    res.keep_alive(keepAlive_);

    boost::system::error_code ec;
    if (headRequest && bodyAllowed) {
        // The headers announce the body's length; a HEAD answer carries none.
        bhttp::response_serializer<bhttp::string_body> sr(res);
        sr.split(true);
        std::tie(ec, std::ignore) =
            co_await bhttp::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    }
    size_ = length;
    if (ec) {
        broken_ = true;
        addError(writeErrorText(ec));
        abort();
    }
}

asio::awaitable<void> Context::writeHeaderNow() { co_await respond(status_, "", ""); }

asio::awaitable<void> Context::abortWithStatus(int status) {
    abort();
    co_await respond(status, "", "");
}

asio::awaitable<void> Context::next() {
    // The start value is the largest size_t, so the first increment wraps to 0. With handlers 0, 1
    // and 2, if handler 0 calls next(), the inner loop runs 1 and 2 and leaves the index at 3; the
    // outer loop raises it to 4 and ends, so no handler runs twice.
    ++index_;
    while (index_ < chain_.size()) {
        co_await chain_[index_](*this);
        ++index_;
    }
}

// The loops in next() still increment the index while they unwind; from 2^40 it only moves further
// up, so the chain stays stopped.
void Context::abort() { index_ = kAborted; }

bool Context::aborted() const { return index_ >= kAborted; }

asio::awaitable<void> Context::untilClientLeaves() {
    // A small read: its bytes, if any, are kept; its failure (end of stream,
    // reset, TLS close) is the client leaving. Cancelling it loses nothing.
    constexpr std::size_t kWatchRead = 512;
    if (buffer_.size() == 0 && !hijacked_ && buffer_.max_size() - buffer_.size() >= kWatchRead) {
        auto [ec, n] =
            co_await stream_.async_read_some(buffer_.prepare(kWatchRead), asio::as_tuple(asio::use_awaitable));
        buffer_.commit(n);
        if (ec) co_return;
    }
    // The client spoke (or cannot be watched): wait until cancelled.
    asio::steady_timer never(stream_.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

HijackedConnection Context::hijack() {
    hijacked_ = true;
    std::string buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    buffer_.shrink_to_fit();  // the connection loop's buffer sits idle for the whole session
    // So does the request's head: its fields and its target (mostly the token).
    request_ = BeastRequest{};
    return {std::move(stream_), std::move(buffered)};
}

std::string Context::writeErrorText(const boost::system::error_code& ec) const {
    std::string reason = ec.message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    auto endpoint = [](const tcp::endpoint& e) {
        const auto a = e.address();
        return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
    };
    return "write tcp " + endpoint(local_) + "->" + endpoint(peer_) + ": write: " + reason;
}

std::string_view reasonPhrase(int status) { return bhttp::obsolete_reason(static_cast<bhttp::status>(status)); }

std::string httpDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    // The header changes once a second; format it once per second and thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::string cached;
    if (now == cachedSecond) return cached;
    cachedSecond = now;
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[40];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and Jan. The fixed
    // English names keep the text independent of the locale.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    return cached;
}

}  // namespace cg::http
