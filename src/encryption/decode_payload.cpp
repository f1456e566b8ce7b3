#include "encryption/decode_payload.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "common/base64.hpp"
#include "encryption/openssl_error.hpp"
#include "json/json_record.hpp"
#include "log/logger.hpp"
#include "settings/settings.hpp"

namespace cg::encryption {
namespace {

using types::PayloadClaim;

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";
constexpr std::string_view kSignatureInvalid = "token signature is invalid";
constexpr std::string_view kInvalidClaims = "token has invalid claims";

// "category: detail[: cause]" with the parts that exist.
Result<PayloadClaim> refuse(std::string_view category, std::string_view detail, std::string_view cause = {}) {
    std::string text(category);
    // An empty part is skipped together with its separator, so an empty detail with the cause
    // "signature is invalid" reads "token signature is invalid: signature is invalid".
    for (std::string_view part : {detail, cause}) {
        if (part.empty()) continue;
        text += ": ";
        text += part;
    }
    return Result<PayloadClaim>::fail(ErrorKind::Invalid, std::move(text));
}

// Decides what DecodePayload does with the signature: for Hmac it is recomputed and compared,
// every other family ends in a refusal.
enum class Family { Hmac, None, Rsa, RsaPss, Ecdsa, EdDsa };

struct Algorithm {
    std::string_view name;
    Family family;
    // Set for the Hmac entries and null for the others, so the family must be checked before this
    // is called.
    const EVP_MD* (*digest)();
};

// Every name a verifier knows; only the HMAC ones can ever verify, because the
// key is a byte string and never a public key.
constexpr std::array<Algorithm, 14> kAlgorithms{{
    {"HS256", Family::Hmac, EVP_sha256},
    {"HS384", Family::Hmac, EVP_sha384},
    {"HS512", Family::Hmac, EVP_sha512},
    {"RS256", Family::Rsa, nullptr},
    {"RS384", Family::Rsa, nullptr},
    {"RS512", Family::Rsa, nullptr},
    {"PS256", Family::RsaPss, nullptr},
    {"PS384", Family::RsaPss, nullptr},
    {"PS512", Family::RsaPss, nullptr},
    {"ES256", Family::Ecdsa, nullptr},
    {"ES384", Family::Ecdsa, nullptr},
    {"ES512", Family::Ecdsa, nullptr},
    {"EdDSA", Family::EdDsa, nullptr},
    {"none", Family::None, nullptr},
}};

// The match is exact, so "hs256" finds nothing. The pointer leads into the constant table and
// stays valid after the call.
const Algorithm* findAlgorithm(std::string_view name) {
    for (const auto& a : kAlgorithms)
        if (a.name == name) return &a;
    return nullptr;
}

Result<std::string> hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char kNoKey = 0;  // HMAC wants a pointer even for an empty key
    const void* keyData = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
    // HMAC takes the key length as an int, so a longer key is turned away before the cast could
    // change its size; the short circuit then skips the HMAC call.
    if (key.size() > static_cast<std::size_t>(INT32_MAX) ||
        !HMAC(digest, keyData, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &len))
        return Result<std::string>::fail(ErrorKind::Unavailable, takeOpensslError("HMAC computation failed"));
    // The digest is binary and may contain zero bytes, so the string is built from the reported
    // length, 32 for SHA-256, and not up to a terminator.
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The header must be an object (null counts as empty); the result is "alg" if
// it is a string, else nothing. Empty optional<string> inside: no usable alg.
Result<std::optional<std::string>> readAlgorithm(std::string_view headerJson) {
    using R = Result<std::optional<std::string>>;
    auto parsed = cg::json::parse(headerJson);
    if (!parsed) return parsed.failure();
    const auto& header = parsed.value();
    if (header.isNull()) return std::optional<std::string>();
    if (header.kind() != cg::json::Kind::Object)
        return R::fail(ErrorKind::Invalid, "JSON " + std::string(cg::json::kindName(header.kind())) +
                                               " cannot be decoded into the token header (an object)");
    if (auto bad = header.firstNumberOutOfRange())
        return R::fail(ErrorKind::Invalid, "JSON number " + std::string(*bad) + " is beyond the double range");
    std::optional<std::string> alg;
    for (const auto& member : header.members()) {
        if (member.key != "alg") continue;  // header members match exactly
        alg = member.value.kind() == cg::json::Kind::String ? std::optional(member.value.text()) : std::nullopt;
    }
    return alg;
}

std::string_view keyTypeNote(Family family) {
    switch (family) {
        case Family::Rsa:
            return "RSA verification expects an RSA public key";
        case Family::RsaPss:
            return "RSA-PSS verification expects an RSA public key";
        case Family::Ecdsa:
            return "ECDSA verification expects an ECDSA public key";
        case Family::EdDsa:
            return "EdDSA verification expects an Ed25519 public key";
        default:
            return "";
    }
}

}  // namespace

Result<PayloadClaim> DecodePayload(std::string_view token) {
    // 1. Exactly three segments.
    const auto firstDot = token.find('.');
    const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
        return refuse(kMalformed, "token contains an invalid number of segments");
    const std::string_view headerSegment = token.substr(0, firstDot);
    const std::string_view claimsSegment = token.substr(firstDot + 1, secondDot - firstDot - 1);
    const std::string_view signatureSegment = token.substr(secondDot + 1);

    // 2.-3. Header.
    auto headerJson = base64UrlDecode(headerSegment);
    if (!headerJson) return refuse(kMalformed, "could not base64 decode header", headerJson.error());
    auto alg = readAlgorithm(headerJson.value());
    if (!alg) return refuse(kMalformed, "could not JSON decode header", alg.error());

    // 4.-5. Claims.
    auto claimsJson = base64UrlDecode(claimsSegment);
    if (!claimsJson) return refuse(kMalformed, "could not base64 decode claim", claimsJson.error());
    auto claims = types::decodePayloadClaim(claimsJson.value());
    if (!claims) return refuse(kMalformed, "could not JSON decode claim", claims.error());

    // 6. Signing method.
    if (!alg.value()) return refuse(kUnverifiable, "signing method (alg) is unspecified");
    const Algorithm* algorithm = findAlgorithm(*alg.value());
    if (!algorithm) return refuse(kUnverifiable, "signing method (alg) is unavailable");

    // 7. Signature bytes.
    auto signature = base64UrlDecode(signatureSegment);
    if (!signature) return refuse(kMalformed, "could not base64 decode signature", signature.error());

    // 8.-9. Verification under the key as it is now.
    const std::string key = settings::signingKey();
    switch (algorithm->family) {
        case Family::Hmac: {
            const std::string_view signedText = token.substr(0, secondDot);
            auto expected = hmac(algorithm->digest(), key, signedText);
            if (!expected) return refuse(kSignatureInvalid, "", expected.error());
            const std::string& sig = signature.value();
            if (sig.size() != expected.value().size() ||
                CRYPTO_memcmp(sig.data(), expected.value().data(), sig.size()) != 0)
                return refuse(kSignatureInvalid, "", "signature is invalid");
            break;
        }
        case Family::None:
            return refuse(kSignatureInvalid, "", std::string(kUnverifiable) + ": 'none' signature type is not allowed");
        default:
            return refuse(kSignatureInvalid, "",
                          "key is of invalid type: " + std::string(keyTypeNote(algorithm->family)));
    }

    // 10. Dates, against one reading of the clock, both checks gathered. exp and
    // nbf are whole seconds, so comparing whole seconds of now is exact.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t nowSeconds = now.time_since_epoch().count();
    std::string dateErrors;
    if (const auto& exp = claims->ExpiresAt; exp && nowSeconds >= *exp) dateErrors = "token is expired";
    if (const auto& nbf = claims->NotBefore; nbf && nowSeconds < *nbf) {
        if (!dateErrors.empty()) dateErrors += ", ";
        dateErrors += "token is not valid yet";
    }
    if (!dateErrors.empty()) return refuse(kInvalidClaims, "", dateErrors);

    return claims;
}

Result<std::string> EncodePayload(PayloadClaim& claims) {
    const std::string key = settings::signingKey();
    if (key.empty()) {
        log::error(settings::names::kJwtSignKey, " environment variable not set");
        return Result<std::string>::fail(ErrorKind::Unavailable, "signing key not available");
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t nowSeconds = now.time_since_epoch().count();
    claims.IssuedAt = nowSeconds;
    if (!claims.ExpiresAt) claims.ExpiresAt = nowSeconds + std::chrono::seconds(std::chrono::hours(24)).count();

    // {"alg":"HS256","typ":"JWT"}
    std::string token = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    token.push_back('.');
    token += base64UrlEncode(types::encodePayloadClaim(claims));
    auto signature = hmac(EVP_sha256(), key, token);
    if (!signature) {
        log::error("Failed signing the JWT: ", log::Value::error(signature.error()));
        return signature.failure();
    }
    token.push_back('.');
    token += base64UrlEncode(signature.value());
    return token;
}

}  // namespace cg::encryption
