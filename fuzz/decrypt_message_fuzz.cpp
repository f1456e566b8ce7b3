// Feeds arbitrary text to the envelope opener (only the partial-block fault may
// escape) and checks that every input survives encryption and decryption with
// only its control bytes removed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fault.hpp"
#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("JWT_SIGN_KEY", "fuzz-key-16bytes", 1);
    // The refusals log a line each; send the log to /dev/null (libFuzzer
    // reports on standard error).
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    cg::log::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        (void)cg::encryption::DecryptMessage(input);
    } catch (const cg::Fault&) {
        // A ciphertext that is not whole blocks: the expected way out.
    }

    std::string expected(input);
    std::erase_if(expected, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
    if (cg::encryption::DecryptMessage(cg::encryption::EncryptMessage(input)) != expected) std::abort();
    return 0;
}
