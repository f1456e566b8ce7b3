#pragma once

#include <string>

#include "common/result.hpp"
#include "http/router.hpp"
#include "metrics/registry.hpp"
#include "settings/settings.hpp"

namespace cg::metrics {

// Registers the metrics route when PROMETHEUS_METRICS is exactly "true": GET
// /metrics/ behind Basic authentication when PROMETHEUS_AUTH_USERNAME is set,
// else GET /metrics without it. Logs which one it did.
void InitPrometheus(http::Router& router, const settings::MetricsEndpoint& endpoint);

// Serves the registry in the text exposition format, negotiating the content
// type and gzip, and counting its own scrapes in the same registry (so one
// endpoint per registry).
http::Handler expositionHandler(Registry& registry);

// Answers 401 with a WWW-Authenticate challenge unless the first Authorization
// header equals "Basic " + base64(user ":" password), compared in constant time.
http::Handler basicAuth(const std::string& user, const std::string& password);

// gzip-compresses `data` (for answers whose client asked for it).
Result<std::string> gzipCompress(std::string_view data);

}  // namespace cg::metrics
