#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/dynamic_value.hpp"

namespace cg::types {

// The console record: which Proxmox VE node to reach with which account, and
// which guest's console to open with which VNC ticket. Read from and written to
// JSON; ApiTicket and CSRFPreventionToken never appear in JSON and are filled by
// the Proxmox login.
struct VncConfig {
    std::string Virtualization;   // "virtualization"
    json::DynamicValue VmID;      // "vmId"
    std::string VncProxyPort;     // "vncProxyPort"
    std::string VncProxyTicket;   // "vncProxyTicket"
    std::string NodeName;         // "nodeName"
    std::string NodeUser;         // "nodeUser"
    json::DynamicValue NodePort;  // "NodePort"
    std::string NodeUrl;          // "nodeUrl"
    std::string NodePassword;     // "nodePassword"
    std::string ApiTicket;
    std::string CSRFPreventionToken;

    // The calls to the node's API. They need the Proxmox client, so they are
    // defined beside it (pve/vnc_config_steps.cpp) and whoever calls them links
    // the pve module; the record itself knows nothing of the network.
    //
    // Logs in to the node's API and stores the ticket and CSRF token (both
    // emptied by a rejected login). A coroutine of the caller's io_context: it
    // holds no thread while it waits, and gives up at the API time limit or
    // when the caller is cancelled (logged like any failed call).
    boost::asio::awaitable<void> GenerateApiTicket();
    // Logs in, then asks the node for a VNC proxy for this guest and stores its
    // ticket and port. The same kind of coroutine, for both exchanges.
    boost::asio::awaitable<void> GenerateVncTicket();
    // The wss address of this guest's console on the node.
    std::string GetVncUrl() const;
};

// Decodes the record from JSON text; the failure text on failure.
Result<VncConfig> decodeVncConfig(std::string_view text);
// Encodes the nine JSON fields in their fixed order, without blanks.
std::string encodeVncConfig(const VncConfig& config);

}  // namespace cg::types
