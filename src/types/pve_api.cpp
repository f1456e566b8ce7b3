// The Proxmox VE calls of the console record: login, VNC proxy, console address.
#include <string>
#include <string_view>
#include <utility>

#include "log/logger.hpp"
#include "types/pve_answers.hpp"
#include "types/pve_http_client.hpp"
#include "types/vnc_config.hpp"

namespace cg::types {
namespace {

// "https://<host>:<port>/" with every trailing slash removed, so call paths
// (which start with "/") append cleanly.
std::string baseAddress(const VncConfig& config) {
    std::string base = "https://" + config.NodeUrl + ":" + ConvertToString(config.NodePort) + "/";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// How an answer is taken: 204 decodes nothing; a 2xx JSON answer is decoded
// (failing the call if it cannot be); anything else leaves the record empty.
template <class Record>
Result<Record> takeAnswer(Result<PveHttpAnswer> answer, Result<Record> (*decode)(std::string_view)) {
    if (!answer) return Result<Record>::failure(answer.error());
    const PveHttpAnswer& a = answer.value();
    if (a.status == 204 || a.status < 200 || a.status > 299 || !IsJsonContentType(a.contentType)) return Record{};
    return decode(a.body);
}

}  // namespace

std::string QueryEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0x0f]);
        }
    }
    return out;
}

HeaderList PveAuthHeaders(const VncConfig& config) {
    return {
        {"Cookie", "PVEAuthCookie=" + QueryEscape(config.ApiTicket) + ";"},
        {"Csrfpreventiontoken", config.CSRFPreventionToken},
    };
}

void VncConfig::GenerateApiTicket() {
    PveHttpRequest request;
    request.url = baseAddress(*this) + "/api2/json/access/ticket";
    // Fields in name order: password before username.
    request.form = "password=" + QueryEscape(NodePassword) + "&username=" + QueryEscape(NodeUser);
    auto login = takeAnswer(PostToPve(request), &DecodePveLoginResponse);
    if (!login) {
        log::Error("Failed authenticating to PVE: ", login.error());
        return;
    }
    ApiTicket = std::move(login->Data.Ticket);
    CSRFPreventionToken = std::move(login->Data.CSRFPreventionToken);
}

void VncConfig::GenerateVncTicket() {
    // A failed or rejected login still lets the request go out, with empty
    // credentials; the node's refusal then empties the VNC ticket.
    GenerateApiTicket();
    PveHttpRequest request;
    request.url = baseAddress(*this) + "/api2/json/nodes/" + NodeName + "/" + Virtualization + "/" +
                  ConvertToString(VmID) + "/vncproxy";
    request.headers = PveAuthHeaders(*this);
    auto proxy = takeAnswer(PostToPve(request), &DecodePveVncTicketResponse);
    if (!proxy) {
        log::Error("Failed generating vnc ticket to PVE: ", proxy.error());
        return;
    }
    VncProxyTicket = std::move(proxy->Data.Ticket);
    VncProxyPort = ConvertToString(proxy->Data.Port);
}

std::string VncConfig::GetVncUrl() const {
    return "wss://" + NodeUrl + ":" + ConvertToString(NodePort) + "/api2/json/nodes/" + NodeName + "/" +
           Virtualization + "/" + ConvertToString(VmID) + "/vncwebsocket?port=" + VncProxyPort +
           "&vncticket=" + QueryEscape(VncProxyTicket);
}

}  // namespace cg::types
