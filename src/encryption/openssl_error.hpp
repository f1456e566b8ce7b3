#pragma once

#include <string>
#include <string_view>

namespace cg::encryption {

// Takes the oldest error off OpenSSL's thread-local queue, clears the rest and
// describes it; `fallback` when OpenSSL recorded nothing.
std::string takeOpensslError(std::string_view fallback);

}  // namespace cg::encryption
