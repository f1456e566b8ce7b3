// The Proxmox VE calls of the console record: login, VNC proxy, console address,
// and the two authentication headers the console dial sends.
#include "pve/vnc_config_steps.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/percent.hpp"
#include "log/logger.hpp"
#include "pve/answers.hpp"
#include "pve/http_client.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {
namespace {

// "https://<host>:<port>/" with every trailing slash removed, so call paths
// (which start with "/") append cleanly.
std::string baseAddress(const types::VncConfig& config) {
    std::string base = "https://" + config.NodeUrl + ":" + ConvertToString(config.NodePort) + "/";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// How an answer is taken: 204 decodes nothing; a 2xx JSON answer is decoded
// (failing the call if it cannot be); anything else leaves the record empty.
template <class Record>
Result<Record> takeAnswer(Result<PveHttpAnswer> answer, Result<Record> (*decode)(std::string_view)) {
    if (!answer) return answer.failure();
    const PveHttpAnswer& a = answer.value();
    if (a.status == 204 || a.status < 200 || a.status > 299 || !isJsonContentType(a.contentType)) return Record{};
    return decode(a.body);
}

}  // namespace

HeaderList authHeaders(const types::VncConfig& config) {
    return {
        {"Cookie", "PVEAuthCookie=" + queryEscape(config.ApiTicket) + ";"},
        {"Csrfpreventiontoken", config.CSRFPreventionToken},
    };
}

}  // namespace cg::pve

namespace cg::types {

using pve::PveHttpRequest;

boost::asio::awaitable<void> VncConfig::GenerateApiTicket() {
    PveHttpRequest request;
    request.url = pve::baseAddress(*this) + "/api2/json/access/ticket";
    // Fields in name order: password before username.
    request.form = "password=" + queryEscape(NodePassword) + "&username=" + queryEscape(NodeUser);
    auto answer = co_await pve::postToPve(std::move(request));
    auto login = pve::takeAnswer(std::move(answer), &pve::decodePveLoginResponse);
    if (!login) {
        log::error("Failed authenticating to PVE: ", login.error());
        co_return;
    }
    ApiTicket = std::move(login->Data.Ticket);
    CSRFPreventionToken = std::move(login->Data.CSRFPreventionToken);
}

boost::asio::awaitable<void> VncConfig::GenerateVncTicket() {
    // A failed or rejected login still lets the request go out, with empty
    // credentials; the node's refusal then empties the VNC ticket.
    co_await GenerateApiTicket();
    // A caller that gave up (cancelled) wants no second call.
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
    PveHttpRequest request;
    request.url = pve::baseAddress(*this) + "/api2/json/nodes/" + NodeName + "/" + Virtualization + "/" +
                  ConvertToString(VmID) + "/vncproxy";
    request.headers = pve::authHeaders(*this);
    auto answer = co_await pve::postToPve(std::move(request));
    auto proxy = pve::takeAnswer(std::move(answer), &pve::decodePveVncTicketResponse);
    if (!proxy) {
        log::error("Failed generating vnc ticket to PVE: ", proxy.error());
        co_return;
    }
    VncProxyTicket = std::move(proxy->Data.Ticket);
    VncProxyPort = ConvertToString(proxy->Data.Port);
}

std::string VncConfig::GetVncUrl() const {
    return "wss://" + NodeUrl + ":" + ConvertToString(NodePort) + "/api2/json/nodes/" + NodeName + "/" +
           Virtualization + "/" + ConvertToString(VmID) + "/vncwebsocket?port=" + VncProxyPort +
           "&vncticket=" + queryEscape(VncProxyTicket);
}

}  // namespace cg::types
