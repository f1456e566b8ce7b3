/*
 * Decodes two kinds of JSON answer into structs by means of field tables that tie each JSON key to
 * a struct member. Each public function fetches its table and lets it do the decoding, so the
 * outcome, failure included, is whatever the table's decode returns.
 */
#include "pve/answers.hpp"

#include "json/json_record.hpp"

namespace cg::pve {
namespace {

const json::Fields<PveLoginResponse>& loginFields() {
    // Built on the first call and shared by later ones; the language guarantees a single
    // initialization even when threads arrive together. The inner table comes first because the
    // outer record entry takes it as an argument.
    static const json::Fields<PveLoginResponse> kFields = [] {
        auto data = json::Fields<PveLoginResponseData>("PveLoginResponseData")
                        .text("username", &PveLoginResponseData::Username)
                        .text("clustername", &PveLoginResponseData::Clustername)
                        .text("ticket", &PveLoginResponseData::Ticket)
                        .text("CSRFPreventionToken", &PveLoginResponseData::CSRFPreventionToken);
        return json::Fields<PveLoginResponse>("PveLoginResponse").record("data", &PveLoginResponse::Data, data);
    }();
    return kFields;
}

const json::Fields<PveVncTicketResponse>& vncTicketFields() {
    static const json::Fields<PveVncTicketResponse> kFields = [] {
        // Here "port" is registered with dynamic, unlike its neighbours, which are text; keep that
        // in step with the member's type.
        auto data = json::Fields<PveVncTicketResponseData>("PveVncTicketResponseData")
                        .text("cert", &PveVncTicketResponseData::Cert)
                        .dynamic("port", &PveVncTicketResponseData::Port)
                        .text("ticket", &PveVncTicketResponseData::Ticket)
                        .text("upid", &PveVncTicketResponseData::Upid)
                        .text("user", &PveVncTicketResponseData::User)
                        .text("password", &PveVncTicketResponseData::Password);
        return json::Fields<PveVncTicketResponse>("PveVncTicketResponse")
            .record("data", &PveVncTicketResponse::Data, data);
    }();
    return kFields;
}

}  // namespace

Result<PveLoginResponse> decodePveLoginResponse(std::string_view json) { return loginFields().decode(json); }

Result<PveVncTicketResponse> decodePveVncTicketResponse(std::string_view json) {
    return vncTicketFields().decode(json);
}

}  // namespace cg::pve
