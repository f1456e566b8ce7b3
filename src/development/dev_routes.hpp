#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace cg::development {

// The part of the settings the development routes take.
struct DevSettings {
    bool on = false;   // DEV_MODE
    bool tls = false;  // the service serves HTTPS (TLS_CERT)
};

// Registers GET /vnc and GET /dump when the development mode is on, with a warning.
void RegisterDevSetup(http::Router& router, DevSettings dev);

// What the development page is made from.
struct PageValues {
    std::string novncHost;    // DEV_NOVNC_HOST
    std::string pageHost;     // the request's Host header without its port
    std::string vncPassword;  // DEV_VNC_PASSWORD
    std::string token;        // the payload token (may be empty)
    bool tls = false;         // TLS_CERT non-empty
};

// The development page: one iframe pointing the noVNC client back at this service.
std::string composeDevPage(const PageValues& values);

// The Host header value up to its first colon; a bracketed IPv6 literal whole,
// brackets included ("[::1]:8080" gives "[::1]").
std::string pageHostFrom(std::string_view hostHeader);

// The decrypted record with the value of every member that the record decoder
// would read as "nodePassword" (at any depth) replaced by a fixed mask, whatever its
// length or type; works on text that is not valid JSON too.
std::string maskNodePassword(std::string_view text);

inline constexpr std::string_view kPasswordMask = "********";
inline constexpr std::string_view kDefaultNovncHost = "localhost:8443";

}  // namespace cg::development
