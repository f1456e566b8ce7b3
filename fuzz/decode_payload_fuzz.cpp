// Feeds arbitrary text to the token verifier. Two views of each input: the
// input itself as a token, and, when it has the "header.claims" shape, the same
// text signed under the target's key, so the fuzzer reaches the claim checks
// past the signature. The input is also read directly as a claims document,
// whose re-encoding must read back to the same claims.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "encryption/decode_payload.hpp"
#include "types/payload_claim.hpp"

namespace {

constexpr char kKey[] = "fuzz-signing-key-0123456789abcdef";

std::string sign(std::string_view text, const EVP_MD* digest) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(digest, kKey, sizeof kKey - 1, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
    return cg::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

void checkClaimsRoundTrip(const cg::types::PayloadClaim& claims) {
    const auto again = cg::types::decodePayloadClaim(cg::types::encodePayloadClaim(claims));
    if (!again.ok() || !(again.value() == claims)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("JWT_SIGN_KEY", kKey, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto claims = cg::encryption::DecodePayload(input); claims.ok()) checkClaimsRoundTrip(claims.value());

    const auto dot = input.find('.');
    if (dot != std::string_view::npos && input.find('.', dot + 1) == std::string_view::npos) {
        // Signed with each HMAC the header may name (HS256, HS384, HS512): the
        // one it names is correct, and a correctly signed token is never
        // refused for its signature.
        bool refusedEach = true;
        for (const EVP_MD* digest : {EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
            const std::string token = std::string(input) + "." + sign(input, digest);
            const auto claims = cg::encryption::DecodePayload(token);
            if (claims.ok()) checkClaimsRoundTrip(claims.value());
            if (claims.ok() || !claims.error().starts_with("token signature is invalid: signature is invalid"))
                refusedEach = false;
        }
        if (refusedEach) std::abort();
    }

    if (auto claims = cg::types::decodePayloadClaim(input); claims.ok()) checkClaimsRoundTrip(claims.value());
    return 0;
}
