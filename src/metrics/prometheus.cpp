/*
 * Serves a metrics registry over HTTP. Start-up adds one GET route if the settings ask for it,
 * with the credential check in front when a user name is set. Each request gathers the registry,
 * writes the families as text, compresses the text if the client prefers gzip, and answers 200, or
 * 500 when gathering or compressing fails. The handler's own counters live in the registry it
 * serves, so a successful scrape also reports on the scrapes before it.
 */
#include "metrics/prometheus.hpp"

#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>

#include "common/base64.hpp"
#include "log/logger.hpp"
#include "metrics/negotiation.hpp"
#include "metrics/text_format.hpp"
#include "settings/settings.hpp"

namespace cg::metrics {

namespace asio = boost::asio;

namespace {

// The endpoint's own scrape metrics, registered when the endpoint is enabled.
struct ScrapeMetrics {
    MetricVec& requests;
    Gauge& inFlight;
};

ScrapeMetrics registerScrapeMetrics(Registry& registry) {
    ScrapeMetrics m{
        registry.metricVec("promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
                           MetricType::Counter, {"code"}),
        registry.gauge("promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.")};
    // Creating the series now puts them at 0 into the first scrape; a family without series is
    // left out of the output.
    for (const char* code : {"200", "500", "503"}) m.requests.with({code});
    return m;
}

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
    z_stream zs{};
    // 15 is the largest window, and the added 16 makes zlib write a gzip header and trailer rather
    // than its own format.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Result<std::string>::fail(ErrorKind::Unavailable, "gzip: deflateInit2 failed");
    // The bound covers the whole output, so a single deflate call with Z_FINISH can end the
    // stream; any result but Z_STREAM_END is a failure.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return Result<std::string>::fail(ErrorKind::Unavailable, "gzip: deflate failed");
    return out;
}

http::Handler basicAuth(const std::string& user, const std::string& password) {
    return [expected = "Basic " + base64Encode(user + ":" + password)](http::Context& ctx) -> asio::awaitable<void> {
        const std::string_view given = ctx.header("Authorization");
        // The lengths must match first, since CRYPTO_memcmp reads expected.size() bytes from both
        // sides. User a with password b expects "Basic YTpi", 10 characters.
        const bool ok = !given.empty() && given.size() == expected.size() &&
                        CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
        if (ok) co_return;
        ctx.setHeader("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
        co_await ctx.abortWithStatus(401);
    };
}

http::Handler expositionHandler(Registry& registry) {
    const ScrapeMetrics scrapes = registerScrapeMetrics(registry);
    return [&registry, scrapes](http::Context& ctx) -> asio::awaitable<void> {
        // Raised before gathering, so the scrape counts itself: a lone one reports 1 in flight.
        scrapes.inFlight.inc();
        auto families = registry.gather();
        const bool gzip = negotiateEncoding(ctx.headerValues("Accept-Encoding")) == "gzip";
        std::optional<Error> failed;
        std::string body;
        if (families) {
            body = writeTextFormat(families.value());
            if (gzip) {
                auto packed = gzipCompress(body);
                if (packed)
                    body = std::move(packed).value();
                else
                    failed = packed.failure();
            }
        } else {
            failed = families.failure();
        }
        if (failed) {
            scrapes.inFlight.dec();
            scrapes.requests.with({"500"}).inc();
            ctx.setHeader("X-Content-Type-Options", "nosniff");
            co_await ctx.text(500, "An error has occurred while serving metrics:\n\n" + failed->text + "\n");
            co_return;
        }
        // Set only once compression has succeeded, because the 500 answer above is plain text.
        if (gzip) ctx.setHeader("Content-Encoding", "gzip");
        const std::string contentType = negotiateContentType(ctx.header("Accept"));
        scrapes.inFlight.dec();
        co_await ctx.respond(200, contentType, std::move(body));
        // Counted after the answer, so the body shows only earlier successes: the third of three
        // successive scrapes reports 2.
        scrapes.requests.with({"200"}).inc();
    };
}

void InitPrometheus(http::Router& router, const settings::MetricsEndpoint& endpoint) {
    if (!endpoint.served) return;
    auto& registry = defaultRegistry();
    const std::string& user = endpoint.username;
    if (!user.empty()) {
        log::info("Prometheus metrics are available at /metrics");
        auto group = router.group("/metrics", {basicAuth(user, endpoint.password)});
        group.get("/", expositionHandler(registry));
    } else {
        log::warning("You've enabled the prometheus endpoint without authentication.");
        router.get("/metrics", expositionHandler(registry));
    }
}

}  // namespace cg::metrics
