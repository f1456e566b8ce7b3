#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/dynamic_value.hpp"

namespace cg::pve {

// The parts of Proxmox VE's answers that the calls read. Decoded by the same
// rules as the console record: keys matched exactly, else ignoring letter case;
// other keys skipped; a value of the wrong type fails the decoding; null leaves
// a field empty. Only Ticket/CSRFPreventionToken (login) and Ticket/Port (VNC
// proxy) are used; the rest is kept for completeness of the record.
struct PveLoginResponseData {
    std::string Username;             // "username"
    std::string Clustername;          // "clustername"
    std::string Ticket;               // "ticket"
    std::string CSRFPreventionToken;  // "CSRFPreventionToken"
};
struct PveLoginResponse {
    PveLoginResponseData Data;  // "data"
};

struct PveVncTicketResponseData {
    std::string Cert;         // "cert"
    json::DynamicValue Port;  // "port": a number or a text
    std::string Ticket;       // "ticket"
    std::string Upid;         // "upid"
    std::string User;         // "user"
    std::string Password;     // "password"
};
struct PveVncTicketResponse {
    PveVncTicketResponseData Data;  // "data"
};

Result<PveLoginResponse> decodePveLoginResponse(std::string_view json);
Result<PveVncTicketResponse> decodePveVncTicketResponse(std::string_view json);

}  // namespace cg::pve
