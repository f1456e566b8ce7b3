// Feeds arbitrary text to the console record decoder; whatever it accepts must
// encode to JSON that decodes again, to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "types/vnc_config.hpp"

namespace {

bool sameRecord(const cg::types::VncConfig& a, const cg::types::VncConfig& b) {
    return a.Virtualization == b.Virtualization && a.VmID == b.VmID && a.VncProxyPort == b.VncProxyPort &&
           a.VncProxyTicket == b.VncProxyTicket && a.NodeName == b.NodeName && a.NodeUser == b.NodeUser &&
           a.NodePort == b.NodePort && a.NodeUrl == b.NodeUrl && a.NodePassword == b.NodePassword &&
           a.ApiTicket == b.ApiTicket && a.CSRFPreventionToken == b.CSRFPreventionToken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto record = cg::types::decodeVncConfig(input);
    if (!record.ok()) return 0;
    if (!record->ApiTicket.empty() || !record->CSRFPreventionToken.empty()) std::abort();
    const auto again = cg::types::decodeVncConfig(cg::types::encodeVncConfig(record.value()));
    if (!again.ok() || !sameRecord(record.value(), again.value())) std::abort();
    // Every dynamic value has a text, whatever its kind.
    (void)cg::json::ConvertToString(record->VmID);
    (void)cg::json::ConvertToString(record->NodePort);
    return 0;
}
