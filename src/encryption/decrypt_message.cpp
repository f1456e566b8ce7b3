#include "encryption/decrypt_message.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/ascii.hpp"
#include "common/fault.hpp"
#include "encryption/openssl_error.hpp"
#include "log/logger.hpp"
#include "settings/settings.hpp"

namespace cg::encryption {
namespace {

// AES works on 16-byte blocks whatever the key size, and a CBC IV is one block long.
constexpr std::size_t kBlock = 16;

// Lets the unique_ptr release the context on every way out, including a cg::Fault thrown halfway
// through.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* cipherForKey(std::size_t keyBytes) {
    switch (keyBytes) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

// OpenSSL failed inside the cipher (out of memory, a provider that is missing).
Error cbcFailure(std::string_view what) {
    return {ErrorKind::Unavailable, std::string(what) + ": " + takeOpensslError("unknown OpenSSL failure")};
}

std::string keySizeError(std::size_t keyBytes) {
    return "invalid AES key size: " + std::to_string(keyBytes) + " bytes (16, 24 or 32 needed)";
}

std::string toHex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 15]);
    }
    return out;
}

// The bytes of the complete, valid digit pairs before the first bad pair; the
// issuing side may append anything after the digits without breaking us.
std::string fromHexPrefix(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 2);
    // An odd last digit has no partner and is left out: "4f2" yields the single byte 0x4f. So does
    // "4fzz10", because the pair "zz" ends the loop.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hexDigitValue(text[i]);
        const int lo = hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// Runs `update` over `in` in pieces that fit the int lengths of the EVP calls:
// the bytes written, or OpenSSL's failure.
template <class Update>
Result<std::size_t> updateInPieces(Update update, const unsigned char* in, std::size_t n, unsigned char* out) {
    constexpr std::size_t kPiece = std::size_t{1} << 30;  // a multiple of the block size
    std::size_t written = 0;
    for (std::size_t done = 0; done < n; done += kPiece) {
        const std::size_t piece = std::min(kPiece, n - done);
        int len = 0;
        if (update(out + written, &len, in + done, static_cast<int>(piece)) != 1) return cbcFailure("AES-CBC failed");
        written += static_cast<std::size_t>(len);
    }
    return written;
}

// One whole CBC pass (EVP's context set up for `cipher`, key and IV, then
// update and final) into `out`, which has room for the input and a block.
Result<std::size_t> runCbc(bool encrypt, const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv,
                           std::string_view in, unsigned char* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                                  encrypt ? 1 : 0) != 1)
        return cbcFailure("AES-CBC setup failed");
    // Decryption does not verify the pad: the control-byte removal strips it.
    if (!encrypt) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    auto written = updateInPieces([&](unsigned char* o, int* l, const unsigned char* i,
                                      int n) { return EVP_CipherUpdate(ctx.get(), o, l, i, n); },
                                  reinterpret_cast<const unsigned char*>(in.data()), in.size(), out);
    if (!written) return written;
    int last = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + written.value(), &last) != 1) return cbcFailure("AES-CBC failed");
    return written.value() + static_cast<std::size_t>(last);
}

}  // namespace

std::string EncryptMessage(std::string_view plaintext) {
    unsigned char iv[kBlock];
    if (RAND_bytes(iv, sizeof iv) != 1) {
        log::error("Failed to generate IV: ", log::Value::error(takeOpensslError("unknown OpenSSL failure")));
        return {};
    }
    const std::string key = settings::signingKey();
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    if (!cipher) {
        log::error("Failed creating AES Cipher: ", log::Value::error(keySizeError(key.size())));
        return {};
    }

    // PKCS#7 (EVP's default padding) always adds 1 to 16 bytes.
    std::string ciphertext(plaintext.size() + kBlock, '\0');
    const auto written = runCbc(true, cipher, key, iv, plaintext, reinterpret_cast<unsigned char*>(ciphertext.data()));
    if (!written) {
        log::error("Failed encrypting message: ", log::Value::error(written.error()));
        return {};
    }
    auto* out = reinterpret_cast<unsigned char*>(ciphertext.data());

    std::string envelope = toHex(iv, sizeof iv);
    envelope.push_back(':');
    envelope += toHex(out, written.value());
    return envelope;
}

std::string DecryptMessage(std::string_view envelope) {
    const auto colon = envelope.find(':');
    const std::string iv = fromHexPrefix(envelope.substr(0, colon));
    const std::string ciphertext =
        colon == std::string_view::npos ? std::string() : fromHexPrefix(envelope.substr(colon + 1));

    const std::string key = settings::signingKey();
    const EVP_CIPHER* cipher = cipherForKey(key.size());
    if (!cipher) {
        log::error("Failed creating AES Cipher: ", log::Value::error(keySizeError(key.size())));
        return {};
    }
    if (iv.size() != kBlock) {
        log::error("Failed decrypting message, invalid IV length");
        return {};
    }
    if (ciphertext.size() % kBlock != 0)
        throw cg::Fault("AES-CBC ciphertext of " + std::to_string(ciphertext.size()) +
                        " bytes is not made of full 16-byte blocks");
    if (ciphertext.empty()) return {};

    std::string plain(ciphertext.size() + kBlock, '\0');
    const auto written = runCbc(false, cipher, key, reinterpret_cast<const unsigned char*>(iv.data()), ciphertext,
                                reinterpret_cast<unsigned char*>(plain.data()));
    if (!written) {
        log::error("Failed decrypting message: ", log::Value::error(written.error()));
        return {};
    }
    plain.resize(written.value());

    std::erase_if(plain, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
    return plain;
}

}  // namespace cg::encryption
