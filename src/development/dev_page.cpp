#include "common/percent.hpp"
#include "development/dev_routes.hpp"
#include "http/html.hpp"
#include "types/vnc_config.hpp"

namespace cg::development {

// The noVNC client puts the page host into its WebSocket address, so an IPv6
// literal must keep its brackets and the colons inside them: only a colon after
// the closing bracket starts the port. An unclosed bracket is no literal.
std::string pageHostFrom(std::string_view hostHeader) {
    if (hostHeader.starts_with('[')) {
        const auto close = hostHeader.find(']');
        if (close != std::string_view::npos) return std::string(hostHeader.substr(0, close + 1));
    }
    return std::string(hostHeader.substr(0, hostHeader.find(':')));
}

std::string composeDevPage(const PageValues& v) {
    std::string src = "https://" + v.novncHost + "/noVNC/vnc.html?";
    src += "host=" + http::htmlEscape(v.pageHost);
    // Separators are written as entities because the address stands inside an HTML attribute; the
    // browser turns them back into plain ampersands.
    src += "&amp;port=8080";
    src += "&amp;password=" + queryEscape(v.vncPassword);
    // The token travels as a query nested in one parameter, so its prefix is escaped with it and
    // becomes "%3Fpayload%3D".
    src += "&amp;path=" + queryEscape("?payload=" + v.token);
    src += std::string("&amp;encrypt=") + (v.tls ? "true" : "false");
    src += "&amp;logging=debug&amp;scale=true&amp;autoconnect=true";
    return "<iframe\n"
           "        src=\"" +
           src +
           "\"\n"
           "        style=\"width: 100%; height: 100%;border: none;position: absolute;left: 0; top: 0;\">\n"
           "\t\t</iframe>\n"
           "\t\t";
}

}  // namespace cg::development
