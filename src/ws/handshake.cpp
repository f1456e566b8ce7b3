/*
 * Makes, checks and answers the keys of the opening handshake, and looks up tokens in list
 * headers. A key from newChallengeKey passes isValidChallengeKey, and acceptKey turns it into the
 * answer expected for it. No state is kept between calls.
 */
#include "ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/ascii.hpp"
#include "common/base64.hpp"

namespace cg::ws {

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isBase64Char(char c) { return isAsciiAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

}  // namespace

std::string acceptKey(std::string_view key) {
    // The key is hashed as its base64 text, not decoded first. SHA-1's 20 bytes become 28
    // characters; an empty result means the digest failed.
    std::string input(key);
    input += kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1) return {};
    return base64Encode({reinterpret_cast<const char*>(digest), len});
}

std::string newChallengeKey() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return {};
    return base64Encode({reinterpret_cast<const char*>(raw), sizeof raw});
}

bool isValidChallengeKey(std::string_view key) {
    // 16 bytes are 22 base64 digits and two padding characters.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (std::size_t i = 0; i < 22; ++i)
        if (!isBase64Char(key[i])) return false;
    return true;
}

bool headerHasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token) {
    // A header may be spread over several lines, so a token on the second one counts too.
    const auto range = fields.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        bool found = false;
        forEachListElement(it->value(),
                           [&](std::string_view element) { found = found || equalsIgnoringAsciiCase(element, token); });
        if (found) return true;
    }
    return false;
}

}  // namespace cg::ws
