#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/result.hpp"
#include "types/dynamic_value.hpp"

namespace cg::types {

// The console record: which Proxmox VE node to reach with which account, and
// which guest's console to open with which VNC ticket. Read from and written to
// JSON; ApiTicket and CSRFPreventionToken never appear in JSON and are filled by
// the Proxmox login.
struct VncConfig {
    std::string Virtualization;  // "virtualization"
    DynamicValue VmID;           // "vmId"
    std::string VncProxyPort;    // "vncProxyPort"
    std::string VncProxyTicket;  // "vncProxyTicket"
    std::string NodeName;        // "nodeName"
    std::string NodeUser;        // "nodeUser"
    DynamicValue NodePort;       // "NodePort"
    std::string NodeUrl;         // "nodeUrl"
    std::string NodePassword;    // "nodePassword"
    std::string ApiTicket;
    std::string CSRFPreventionToken;

    // Logs in to the node's API and stores the ticket and CSRF token (both
    // emptied by a rejected login). Blocks for the length of the exchange.
    void GenerateApiTicket();
    // Logs in, then asks the node for a VNC proxy for this guest and stores its
    // ticket and port. Blocks for the length of both exchanges.
    void GenerateVncTicket();
    // The wss address of this guest's console on the node.
    std::string GetVncUrl() const;
};

// Decodes the record from JSON text; the failure text on failure.
Result<VncConfig> DecodeVncConfig(std::string_view json);
// Encodes the nine JSON fields in their fixed order, without blanks.
std::string EncodeVncConfig(const VncConfig& config);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The two Proxmox authentication headers: Cookie "PVEAuthCookie=<escaped ticket>;"
// and Csrfpreventiontoken (canonical name) with the record's token.
HeaderList PveAuthHeaders(const VncConfig& config);

// Query escaping: letters, digits and "-._~" stay, a blank becomes "+", every
// other byte "%XX" (uppercase hex).
std::string QueryEscape(std::string_view text);

}  // namespace cg::types
