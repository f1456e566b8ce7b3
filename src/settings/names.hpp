#pragma once

// The names of the environment variables that are the service's settings.
// Only this module spells them; code elsewhere that names a setting in a log
// line or an error text uses these constants, so that a setting is found
// (and renamed) in one place. scripts/check-setting-names holds to that.

namespace cg::settings::names {

// Read afresh at every use.
inline constexpr char kJwtSignKey[] = "JWT_SIGN_KEY";
inline constexpr char kPveIgnoreSsl[] = "PVE_IGNORE_SSL";
inline constexpr char kSslCertFile[] = "SSL_CERT_FILE";
inline constexpr char kSslCertDir[] = "SSL_CERT_DIR";
inline constexpr char kHttpsProxy[] = "HTTPS_PROXY";
inline constexpr char kHttpsProxyLower[] = "https_proxy";
inline constexpr char kNoProxy[] = "NO_PROXY";
inline constexpr char kNoProxyLower[] = "no_proxy";
inline constexpr char kDevNovncHost[] = "DEV_NOVNC_HOST";
inline constexpr char kDevVncPassword[] = "DEV_VNC_PASSWORD";

// Read once at start-up, into the Settings value.
inline constexpr char kLogFormat[] = "LOG_FORMAT";
inline constexpr char kHandshakeTimeoutSeconds[] = "HANDSHAKE_TIMEOUT_SECONDS";
inline constexpr char kRequestHeadMemoryBytes[] = "REQUEST_HEAD_MEMORY_BYTES";
inline constexpr char kTcpKeepaliveSeconds[] = "TCP_KEEPALIVE_SECONDS";
inline constexpr char kWsMaxMessageBytes[] = "WS_MAX_MESSAGE_BYTES";
inline constexpr char kPveApiTimeoutSeconds[] = "PVE_API_TIMEOUT_SECONDS";
inline constexpr char kPveTlsResumption[] = "PVE_TLS_RESUMPTION";
inline constexpr char kDrainSeconds[] = "DRAIN_SECONDS";
inline constexpr char kTlsCert[] = "TLS_CERT";
inline constexpr char kTlsKey[] = "TLS_KEY";
inline constexpr char kProxyProtocol[] = "PROXY_PROTOCOL";
inline constexpr char kPrometheusMetrics[] = "PROMETHEUS_METRICS";
inline constexpr char kPrometheusAuthUsername[] = "PROMETHEUS_AUTH_USERNAME";
inline constexpr char kPrometheusAuthPassword[] = "PROMETHEUS_AUTH_PASSWORD";
inline constexpr char kDevMode[] = "DEV_MODE";
inline constexpr char kRecordingDir[] = "RECORDING_DIR";
inline constexpr char kRecordingMaxBytes[] = "RECORDING_MAX_BYTES";
inline constexpr char kRecordingRequired[] = "RECORDING_REQUIRED";
inline constexpr char kRecordingsUsername[] = "RECORDINGS_USERNAME";
inline constexpr char kRecordingsPassword[] = "RECORDINGS_PASSWORD";
inline constexpr char kRecordingsNovncDir[] = "RECORDINGS_NOVNC_DIR";

}  // namespace cg::settings::names
