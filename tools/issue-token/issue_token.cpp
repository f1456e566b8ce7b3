// issue-token: makes a payload token the way an issuing application does, for
// tests, benchmarks and the demo. Reads a console record (JSON) on standard
// input, seals it into an envelope and signs the token, both with JWT_SIGN_KEY,
// and prints the token.
//
//   JWT_SIGN_KEY=0123456789abcdef issue-token [--ttl SECONDS] < record.json
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <string>

#include "encryption/decode_payload.hpp"
#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"
#include "types/payload_claim.hpp"

int main(int argc, char** argv) {
    cg::log::Init();
    long ttl = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ttl" && i + 1 < argc) {
            ttl = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::cerr << "usage: JWT_SIGN_KEY=<key> issue-token [--ttl SECONDS] < record.json\n";
            return 2;
        }
    }
    const std::string record((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    cg::types::PayloadClaim claims;
    claims.EncryptedPayload = cg::encryption::EncryptMessage(record);
    if (claims.EncryptedPayload.empty()) return 1;
    if (ttl > 0) claims.ExpiresAt = static_cast<std::int64_t>(std::time(nullptr)) + ttl;
    auto token = cg::encryption::EncodePayload(claims);
    if (!token) return 1;
    std::cout << token.value() << "\n";
    return 0;
}
