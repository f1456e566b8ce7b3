#pragma once

#include <string>
#include <vector>

namespace pvesim {

struct Certificate {
    std::string certPem;
    std::string keyPem;
};

// A self-signed certificate (EC P-256, SHA-256, valid from an hour ago for 30
// days) whose subject CN is the first of `hosts` and whose subjectAltName lists
// every host (IP: for addresses, DNS: for names). Throws std::runtime_error.
Certificate makeSelfSigned(const std::vector<std::string>& hosts);

}  // namespace pvesim
