#include "encryption/openssl_error.hpp"

#include <openssl/err.h>

namespace cg::encryption {

std::string takeOpensslError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace cg::encryption
