#include "pve/http_client.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "common/ascii.hpp"
#include "common/descriptors.hpp"
#include "pve/curl_driver.hpp"
#include "pve/name_lookup.hpp"
#include "settings/settings.hpp"

namespace cg::pve {
namespace {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
// CURLOPT_MAXREDIRS counts redirects followed: with 9, the ninth is still
// followed and the tenth fails with CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirectsFollowed = 9;

// A header value may not carry line breaks or other control bytes: a ticket
// taken from a node's answer must not be able to add headers of its own.
bool validHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// The port of an https address must be digits (or empty, meaning 443); libcurl
// would accept less, and a port text such as "unsupported type" must fail here,
// before any connection is made.
Status checkPort(std::string_view url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return {};
    std::string_view authority = url.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Status::fail(ErrorKind::Invalid, "missing ']' in host");
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return Status::fail(ErrorKind::Invalid,
                                    "invalid port \"" + std::string(authority.substr(close + 1)) + "\" after host");
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        port = authority.substr(colon + 1);
    } else {
        return {};
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return isAsciiDigit(static_cast<unsigned char>(c)); })) {
        return Status::fail(ErrorKind::Invalid, "invalid port \":" + std::string(port) + "\" after host");
    }
    return {};
}

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether libcurl can take `url` as an address with a host.
Status checkAddress(const std::string& url) {
    if (auto port = checkPort(url); !port) return port;
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) return Status::fail(ErrorKind::Unavailable, "out of memory");
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return Status::fail(ErrorKind::Invalid, curl_url_strerror(rc));
    }
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
        curl_free(host);
        return Status::fail(ErrorKind::Invalid, "missing host");
    }
    curl_free(host);
    return {};
}

// The scheme, host and port (the scheme's default when none is written) of an
// address libcurl accepts; lower case where case does not count.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

Result<Origin> originOf(const std::string& url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) return Result<Origin>::fail(ErrorKind::Unavailable, "out of memory");
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        return Result<Origin>::fail(ErrorKind::Invalid, curl_url_strerror(rc));
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
        curl_free(text);
        return out;
    };
    Origin origin{asciiLowercase(part(CURLUPART_SCHEME, 0)), asciiLowercase(part(CURLUPART_HOST, 0)),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if (origin.host.size() >= 2 && origin.host.front() == '[')
        origin.host = origin.host.substr(1, origin.host.size() - 2);
    return origin;
}

// The host and port libcurl connects to first: the proxy's, or the node's.
struct FirstHop {
    std::string host, port;
};

// Which name, if any, libcurl would have to look up for `target`: the proxy's
// when one is set and NO_PROXY does not exclude the node, else the node's.
std::optional<FirstHop> hostToLookUp(const Origin& target, const std::string& proxy, const std::string& noProxy) {
    if (!proxy.empty() && !proxyExcludes(noProxy, target.host)) {
        std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, proxy.c_str(),
                                    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return std::nullopt;  // libcurl reports the bad proxy address itself
        char* host = nullptr;
        char* port = nullptr;
        char* scheme = nullptr;
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
        curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0);
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
        std::optional<FirstHop> hop;
        if (host != nullptr && !isIpAddress(host)) {
            // libcurl's defaults for a proxy without a port: 443 for https, else 1080.
            const bool https = scheme != nullptr && equalsIgnoringAsciiCase(scheme, "https");
            hop = FirstHop{host, port != nullptr ? port : (https ? "443" : "1080")};
        }
        curl_free(host);
        curl_free(port);
        curl_free(scheme);
        return hop;
    }
    if (isIpAddress(target.host)) return std::nullopt;
    return FirstHop{target.host, target.port};
}

// State one call's callbacks share.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(CURL* easy, CurlDriver& curl, asio::io_context& io) : handle(easy), driver(curl), handshakeTimer(io) {}
    CURL* handle;
    CurlDriver& driver;
    std::string body;
    bool tooLarge = false;
    bool handshakeTimedOut = false;
    // Armed when a TLS handshake begins (libcurl builds an SSL_CTX for every
    // new TLS connection, just before the handshake), stopped once a request is
    // about to go out on an established connection.
    asio::steady_timer handshakeTimer;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.body.size() + n > kMaxPveAnswerBytes) {
        t.tooLarge = true;
        return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    t.body.append(data, n);
    return n;
}

CURLcode onTlsContext(CURL*, void*, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    try {
        t.handshakeTimer.expires_after(kHandshakeTimeout);
        t.handshakeTimer.async_wait([weak = t.weak_from_this()](const boost::system::error_code& error) {
            if (error) return;
            const auto transfer = weak.lock();
            if (!transfer) return;
            transfer->handshakeTimedOut = true;
            transfer->driver.finishEarly(transfer->handle, CURLE_OPERATION_TIMEDOUT);
        });
    } catch (...) {
        return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
}

int onRequestReady(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->handshakeTimer.cancel();
    return CURL_PREREQFUNC_OK;
}

std::string headerOf(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
    return header->value != nullptr ? std::string(header->value) : std::string();
}

template <class T>
void set(CURL* h, CURLoption option, T value) {
    // Options used here exist in every libcurl this builds against; a failure
    // would only mean an unsupported feature, which the transfer then reports.
    (void)curl_easy_setopt(h, option, value);
}

// The request headers of one hop: the form's content type while the body goes
// along, the caller's own headers only where they were meant to go.
std::unique_ptr<curl_slist, SlistDeleter> requestHeaders(const PveHttpRequest& request, bool withForm,
                                                         bool withCallerHeaders) {
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    add("Accept:");  // libcurl would send "Accept: */*"
    add("Expect:");
    add("Accept-Encoding: gzip");
    add(withForm ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type:");
    if (withCallerHeaders) {
        for (const auto& [name, value] : request.headers) {
            // "Name;" is libcurl's spelling of a header sent with an empty value.
            std::string line = name;
            line += value.empty() ? ";" : ": ";
            line += value;
            add(line);
        }
    }
    return headers;
}

// The options every hop of one call shares, read from the environment now.
void prepareHandle(CURL* h, Transfer& transfer, char* errorText, const std::string& proxy, const std::string& noProxy) {
    set(h, CURLOPT_PROTOCOLS_STR, "https");
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_ERRORBUFFER, errorText);
    set(h, CURLOPT_USERAGENT, kPveUserAgent);
    set(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed in postToPve, where the scheme is checked first
    set(h, CURLOPT_COOKIEFILE, "");      // an empty in-memory cookie store for this call's redirects
    set(h, CURLOPT_FRESH_CONNECT, 1L);
    set(h, CURLOPT_FORBID_REUSE, 1L);
    set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated below, where truncation is detected
    set(h, CURLOPT_TCP_KEEPALIVE, 1L);
    set(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(h, CURLOPT_WRITEFUNCTION, onBody);
    set(h, CURLOPT_WRITEDATA, &transfer);
    set(h, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    set(h, CURLOPT_SSL_CTX_DATA, &transfer);
    set(h, CURLOPT_PREREQFUNCTION, onRequestReady);
    set(h, CURLOPT_PREREQDATA, &transfer);

    // Only HTTPS_PROXY / https_proxy choose a proxy: an explicit (possibly empty)
    // value keeps libcurl from consulting ALL_PROXY or http_proxy itself.
    set(h, CURLOPT_PROXY, proxy.c_str());
    set(h, CURLOPT_NOPROXY, noProxy.c_str());

    if (settings::nodeCertificatesIgnored()) {
        set(h, CURLOPT_SSL_VERIFYPEER, 0L);
        set(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        set(h, CURLOPT_SSL_VERIFYPEER, 1L);
        set(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string caFile = settings::trustedRootsFile();
        const std::string caDir = settings::trustedRootsDirectory();
        if (!caFile.empty()) set(h, CURLOPT_CAINFO, caFile.c_str());
        if (!caDir.empty()) set(h, CURLOPT_CAPATH, caDir.c_str());
    }
}

// A failure libcurl reported, in its words, with the cause it cannot see.
std::string transportFailure(CURLcode rc, const char* errorText, int socketError) {
    std::string detail = curl_easy_strerror(rc);
    if (errorText[0] != '\0') detail += std::string(": ") + errorText;
    if (const auto shortage = descriptorShortage(socketError); !shortage.empty())
        detail += " (" + std::string(shortage) + ")";
    return detail;
}

std::string secondsText(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

// The failure of a call that ran out of its time.
std::string timedOut(const std::string& what, std::chrono::seconds limit) {
    return what + "timed out after " + secondsText(limit) + " (" + settings::names::kPveApiTimeoutSeconds + ")";
}

bool isRedirect(long status) { return status >= 300 && status <= 399 && status != 304; }

std::atomic<long long> apiTimeLimitSeconds{kDefaultApiTimeLimit.count()};
std::atomic<bool> resumeTlsSessions{false};

}  // namespace

void initHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isJsonContentType(std::string_view contentType) {
    const std::string lower = asciiLowercase(contentType);
    for (std::string_view type : {std::string_view("application/"), std::string_view("text/")}) {
        for (auto pos = lower.find(type); pos != std::string::npos; pos = lower.find(type, pos + 1)) {
            std::string_view subtype = std::string_view(lower).substr(pos + type.size());
            subtype = subtype.substr(0, subtype.find(';'));
            if (subtype.find("json") != std::string_view::npos) return true;
        }
    }
    return false;
}

Result<std::string> inflateGzip(std::string_view compressed, std::size_t maxBytes) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
        return Result<std::string>::fail(ErrorKind::Invalid, "gzip: cannot initialise");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};

    std::string out;
    char chunk[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > maxBytes) {
            return Result<std::string>::fail(ErrorKind::Invalid,
                                             "answer body larger than " + std::to_string(maxBytes) + " bytes");
        }
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) {
            // Further members may follow; anything else after a member is corrupt.
            if (z.avail_in == 0) return out;
            if (inflateReset(&z) != Z_OK) return Result<std::string>::fail(ErrorKind::Invalid, "gzip: invalid header");
            continue;
        }
        if (rc == Z_OK) continue;
        // With fresh room for output, no progress means the input ran out early.
        if (rc == Z_BUF_ERROR)
            return Result<std::string>::fail(ErrorKind::Invalid, "gzip: unexpected end of compressed data");
        {
            return Result<std::string>::fail(ErrorKind::Invalid,
                                             std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt data"));
        }
    }
}

void prepareApiCalls(asio::io_context& io) { (void)CurlDriver::of(io.get_executor()); }

void setApiTimeLimit(std::chrono::seconds limit) { apiTimeLimitSeconds = limit.count(); }

std::chrono::seconds apiTimeLimit() { return std::chrono::seconds(apiTimeLimitSeconds.load()); }

void setTlsResumption(bool on) { resumeTlsSessions = on; }

bool tlsResumption() { return resumeTlsSessions.load(); }

asio::awaitable<Result<PveHttpAnswer>> postToPve(PveHttpRequest request) {
    using R = Result<PveHttpAnswer>;
    initHttpClient();
    const auto started = Clock::now();
    const auto limit = apiTimeLimit();
    const auto deadline = started + limit;
    const std::string what = "Post \"" + request.url + "\": ";
    if (auto address = checkAddress(request.url); !address)
        co_return R::fail(address.errorKind(), "parse \"" + request.url + "\": " + address.error());
    for (const auto& [name, value] : request.headers) {
        if (!validHeaderValue(value))
            co_return R::fail(ErrorKind::Invalid,
                              std::string(what).append("invalid header field value for \"").append(name).append("\""));
    }
    const auto origin = originOf(request.url);
    if (!origin) co_return R::fail(origin.errorKind(), "parse \"" + request.url + "\": " + origin.error());

    const auto executor = co_await asio::this_coro::executor;
    CurlDriver* driver = nullptr;
    try {
        driver = &CurlDriver::of(executor);
    } catch (const std::bad_alloc&) {
        co_return R::fail(ErrorKind::Unavailable, what + "cannot start the HTTP client (out of memory or descriptors)");
    }
    auto& io = executor.target<asio::io_context::executor_type>()->context();
    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) co_return R::fail(ErrorKind::Unavailable, what + "cannot create an HTTP client");
    CURL* h = easy.get();
    const auto transfer = std::make_shared<Transfer>(h, *driver, io);
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string proxy = settings::httpsProxy();
    const std::string noProxy = settings::noProxy();
    prepareHandle(h, *transfer, errorText, proxy, noProxy);

    // Set once the awaiting coroutine is cancelled; from then on nothing may be awaited.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&cancellation] { return cancellation.cancelled() != asio::cancellation_type::none; };
    const R abandoned = R::fail(ErrorKind::Closed, what + "canceled: the request that needed it has ended");
    std::string url = request.url;
    Origin target = origin.value();
    bool sendForm = true;
    int redirects = 0;
    for (;;) {
        // Each hop: look its first host up, send, and see whether it redirects.
        const auto hopStarted = Clock::now();
        std::unique_ptr<curl_slist, SlistDeleter> resolved;
        const auto lookUp = hostToLookUp(target, proxy, noProxy);
        if (lookUp) {
            if (cancelled()) co_return abandoned;
            auto entry =
                co_await lookUpForCurl(lookUp->host, lookUp->port, std::min(deadline, hopStarted + kConnectTimeout));
            if (cancelled()) co_return abandoned;
            if (!entry) {
                if (Clock::now() >= deadline) co_return R::fail(ErrorKind::Unavailable, timedOut(what, limit));
                co_return R::fail(ErrorKind::Unavailable, what + "Couldn't resolve host name: " + entry.error());
            }
            resolved.reset(curl_slist_append(nullptr, entry->c_str()));
        }
        set(h, CURLOPT_RESOLVE, resolved.get());
        const auto connectLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout - (Clock::now() - hopStarted));
        set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connectLeft.count())));
        set(h, CURLOPT_URL, url.c_str());
        const auto headers = requestHeaders(request, sendForm && request.form.has_value(), target == origin.value());
        set(h, CURLOPT_HTTPHEADER, headers.get());
        if (sendForm) {
            const std::string& body = request.form ? *request.form : std::string();
            set(h, CURLOPT_POST, 1L);
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        } else {
            set(h, CURLOPT_HTTPGET, 1L);
        }
        transfer->body.clear();
        errorText[0] = '\0';

        if (cancelled()) co_return abandoned;
        const TransferEnd end = co_await driver->perform(h, deadline);
        transfer->handshakeTimer.cancel();
        if (end.how == TransferEnd::How::Cancelled) co_return abandoned;
        if (end.how == TransferEnd::How::TimedOut) co_return R::fail(ErrorKind::Unavailable, timedOut(what, limit));
        if (end.code != CURLE_OK) {
            if (transfer->tooLarge)
                co_return R::fail(ErrorKind::Invalid,
                                  what + "answer body larger than " + std::to_string(kMaxPveAnswerBytes) + " bytes");
            if (transfer->handshakeTimedOut) co_return R::fail(ErrorKind::Unavailable, what + "TLS handshake timeout");
            co_return R::fail(ErrorKind::Unavailable, what + transportFailure(end.code, errorText, end.socketError));
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        if (isRedirect(status) && location != nullptr) {
            if (redirects == kMaxRedirectsFollowed)
                co_return R::fail(ErrorKind::Unavailable, what + "stopped after 10 redirects");
            ++redirects;
            const std::string next = location;
            const auto nextOrigin = originOf(next);
            if (!nextOrigin || nextOrigin->scheme != "https")
                co_return R::fail(ErrorKind::Refused, std::string(what)
                                                          .append("redirect to \"")
                                                          .append(next)
                                                          .append("\" refused: only https addresses are followed"));
            if (auto address = checkAddress(next); !address)
                co_return R::fail(
                    address.errorKind(),
                    std::string(what).append("redirect to \"").append(next).append("\": ").append(address.error()));
            // As browsers and libcurl do: 301 and 302 turn a POST into a GET, 303 anything.
            if (status == 301 || status == 302 || status == 303) sendForm = false;
            url = next;
            target = nextOrigin.value();
            continue;
        }

        PveHttpAnswer answer;
        answer.status = status;
        answer.contentType = headerOf(h, "Content-Type");
        if (equalsIgnoringAsciiCase(headerOf(h, "Content-Encoding"), "gzip") && !transfer->body.empty()) {
            auto inflated = inflateGzip(transfer->body, kMaxPveAnswerBytes);
            if (!inflated) co_return R::fail(inflated.errorKind(), what + inflated.error());
            answer.body = std::move(inflated.value());
        } else {
            answer.body = std::move(transfer->body);
        }
        co_return answer;
    }
}

}  // namespace cg::pve
