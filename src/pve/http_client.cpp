#include "pve/http_client.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "common/ascii.hpp"
#include "settings/settings.hpp"

namespace cg::pve {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;
// CURLOPT_MAXREDIRS counts redirects followed: with 9, the ninth is still
// followed and the tenth fails with CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirectsFollowed = 9;

// The first of two spellings that is set and non-empty, as proxy lookups do.
std::string firstNonEmpty(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (auto v = settings::value(name); v && !v->empty()) return *v;
    }
    return {};
}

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

// State one transfer's callbacks share.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    bool tooLarge = false;
    bool handshakeTimedOut = false;
    // Set when a TLS handshake begins (libcurl builds an SSL_CTX for every new TLS
    // connection, just before the handshake) and cleared once a request is about
    // to go out on an established connection.
    std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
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
    static_cast<Transfer*>(user)->handshakeStarted = std::chrono::steady_clock::now();
    return CURLE_OK;
}

int onRequestReady(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->handshakeStarted.reset();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this about once a second in every phase, also while a TLS
// handshake is stalled; CURLOPT_CONNECTTIMEOUT alone would let it run for the
// whole 30 s of the connection phase.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.handshakeStarted && std::chrono::steady_clock::now() - *t.handshakeStarted > kHandshakeTimeout) {
        t.handshakeTimedOut = true;
        return 1;
    }
    return 0;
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
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Result<std::string>::fail(ErrorKind::Invalid, "gzip: cannot initialise");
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
            return Result<std::string>::fail(ErrorKind::Invalid, "answer body larger than " + std::to_string(maxBytes) + " bytes");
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
        if (rc == Z_BUF_ERROR) return Result<std::string>::fail(ErrorKind::Invalid, "gzip: unexpected end of compressed data");
        {
            return Result<std::string>::fail(ErrorKind::Invalid, std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt data"));
        }
    }
}

Result<PveHttpAnswer> postToPve(const PveHttpRequest& request) {
    using R = Result<PveHttpAnswer>;
    initHttpClient();
    const std::string what = "Post \"" + request.url + "\": ";
    if (auto address = checkAddress(request.url); !address)
        return R::fail(address.errorKind(), "parse \"" + request.url + "\": " + address.error());
    for (const auto& [name, value] : request.headers) {
        if (!validHeaderValue(value)) return R::fail(ErrorKind::Invalid, what + "invalid header field value for \"" + name + "\"");
    }

    std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
    if (!easy) return R::fail(ErrorKind::Unavailable, what + "cannot create an HTTP client");
    CURL* h = easy.get();
    Transfer transfer;
    transfer.handle = h;
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next != nullptr) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    addHeader("Accept:");  // libcurl would send "Accept: */*"
    addHeader("Expect:");
    addHeader("Accept-Encoding: gzip");
    addHeader(request.form ? "Content-Type: application/x-www-form-urlencoded" : "Content-Type:");
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's spelling of a header sent with an empty value.
        addHeader(value.empty() ? name + ";" : name + ": " + value);
    }

    set(h, CURLOPT_URL, request.url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_ERRORBUFFER, errorText);
    set(h, CURLOPT_USERAGENT, kPveUserAgent);
    set(h, CURLOPT_HTTPHEADER, headers.get());
    set(h, CURLOPT_POST, 1L);
    const std::string& body = request.form ? *request.form : std::string();
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, kMaxRedirectsFollowed);
    set(h, CURLOPT_COOKIEFILE, "");  // an empty in-memory cookie store for this call's redirects
    set(h, CURLOPT_FRESH_CONNECT, 1L);
    set(h, CURLOPT_FORBID_REUSE, 1L);
    set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // inflated below, where truncation is detected
    set(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(h, CURLOPT_TCP_KEEPALIVE, 1L);
    set(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(h, CURLOPT_WRITEFUNCTION, onBody);
    set(h, CURLOPT_WRITEDATA, &transfer);
    set(h, CURLOPT_NOPROGRESS, 0L);
    set(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    set(h, CURLOPT_XFERINFODATA, &transfer);
    set(h, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
    set(h, CURLOPT_SSL_CTX_DATA, &transfer);
    set(h, CURLOPT_PREREQFUNCTION, onRequestReady);
    set(h, CURLOPT_PREREQDATA, &transfer);

    // Only HTTPS_PROXY / https_proxy choose a proxy: an explicit (possibly empty)
    // value keeps libcurl from consulting ALL_PROXY or http_proxy itself.
    const std::string proxy = firstNonEmpty("HTTPS_PROXY", "https_proxy");
    const std::string noProxy = firstNonEmpty("NO_PROXY", "no_proxy");
    set(h, CURLOPT_PROXY, proxy.c_str());
    set(h, CURLOPT_NOPROXY, noProxy.c_str());

    if (settings::isOn("PVE_IGNORE_SSL")) {
        set(h, CURLOPT_SSL_VERIFYPEER, 0L);
        set(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        set(h, CURLOPT_SSL_VERIFYPEER, 1L);
        set(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const auto caFile = settings::value("SSL_CERT_FILE");
        const auto caDir = settings::value("SSL_CERT_DIR");
        if (caFile && !caFile->empty()) set(h, CURLOPT_CAINFO, caFile->c_str());
        if (caDir && !caDir->empty()) set(h, CURLOPT_CAPATH, caDir->c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        if (transfer.tooLarge) {
            return R::fail(ErrorKind::Invalid, what + "answer body larger than " + std::to_string(kMaxPveAnswerBytes) + " bytes");
        }
        if (transfer.handshakeTimedOut) return R::fail(ErrorKind::Unavailable, what + "TLS handshake timeout");
        std::string detail = curl_easy_strerror(rc);
        if (errorText[0] != '\0') detail += std::string(": ") + errorText;
        return R::fail(ErrorKind::Unavailable, what + detail);
    }

    PveHttpAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.contentType = headerOf(h, "Content-Type");
    if (equalsIgnoringAsciiCase(headerOf(h, "Content-Encoding"), "gzip") && !transfer.body.empty()) {
        auto inflated = inflateGzip(transfer.body, kMaxPveAnswerBytes);
        if (!inflated) return R::fail(inflated.errorKind(), what + inflated.error());
        answer.body = std::move(inflated.value());
    } else {
        answer.body = std::move(transfer.body);
    }
    return answer;
}

}  // namespace cg::pve
