/*
 * Writes the iframe that opens a noVNC client which connects on its own to the page's host, with
 * password and token carried in the query of its address.
 */
#include "common/percent.hpp"
#include "development/dev_routes.hpp"
#include "http/html.hpp"
#include "types/vnc_config.hpp"

namespace cg::development {


std::string pageHostFrom(std::string_view hostHeader) { return std::string(hostHeader.substr(0, hostHeader.find(':'))); }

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
