#pragma once

// The Proxmox side of a console record. The record's own calls to the node's
// API (VncConfig::GenerateApiTicket, GenerateVncTicket, GetVncUrl) are
// defined with these, in vnc_config_steps.cpp.

#include "common/header_list.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {

// The two Proxmox authentication headers: Cookie "PVEAuthCookie=<escaped ticket>;"
// and Csrfpreventiontoken (canonical name) with the record's token.
HeaderList authHeaders(const types::VncConfig& config);

}  // namespace cg::pve
