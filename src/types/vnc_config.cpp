#include "types/vnc_config.hpp"

#include "json/json_record.hpp"

namespace cg::types {
namespace {

// ApiTicket and CSRFPreventionToken are deliberately absent: they come only
// from the Proxmox login and must never be set by whoever wrote the payload.
const json::Fields<VncConfig>& vncConfigFields() {
    static const json::Fields<VncConfig> kFields = json::Fields<VncConfig>("VncConfig")
                                                       .text("virtualization", &VncConfig::Virtualization)
                                                       .dynamic("vmId", &VncConfig::VmID)
                                                       .text("vncProxyPort", &VncConfig::VncProxyPort)
                                                       .text("vncProxyTicket", &VncConfig::VncProxyTicket)
                                                       .text("nodeName", &VncConfig::NodeName)
                                                       .text("nodeUser", &VncConfig::NodeUser)
                                                       .dynamic("NodePort", &VncConfig::NodePort)
                                                       .text("nodeUrl", &VncConfig::NodeUrl)
                                                       .text("nodePassword", &VncConfig::NodePassword);
    return kFields;
}

// Writes the key and its colon but no comma; separators are left to the caller.
void appendKey(std::string& out, std::string_view key) {
    json::appendString(out, key);
    out.push_back(':');
}

}  // namespace

Result<VncConfig> decodeVncConfig(std::string_view text) { return vncConfigFields().decode(text); }

// No member is tested before it is written, so an empty one still gets its key. Each comma goes
// out ahead of the next key, which leaves none before the closing brace.
std::string encodeVncConfig(const VncConfig& c) {
    std::string out = "{";
    appendKey(out, "virtualization");
    json::appendString(out, c.Virtualization);
    out.push_back(',');
    appendKey(out, "vmId");
    json::appendDynamic(out, c.VmID);
    out.push_back(',');
    appendKey(out, "vncProxyPort");
    json::appendString(out, c.VncProxyPort);
    out.push_back(',');
    appendKey(out, "vncProxyTicket");
    json::appendString(out, c.VncProxyTicket);
    out.push_back(',');
    appendKey(out, "nodeName");
    json::appendString(out, c.NodeName);
    out.push_back(',');
    appendKey(out, "nodeUser");
    json::appendString(out, c.NodeUser);
    out.push_back(',');
    // The capital N is part of the key, as in the table; the other eight start in lower case.
    appendKey(out, "NodePort");
    json::appendDynamic(out, c.NodePort);
    out.push_back(',');
    appendKey(out, "nodeUrl");
    json::appendString(out, c.NodeUrl);
    out.push_back(',');
    appendKey(out, "nodePassword");
    json::appendString(out, c.NodePassword);
    out.push_back('}');
    return out;
}

}  // namespace cg::types
