#pragma once

#include <string>
#include <string_view>

namespace cg::json {

// Appends `text` as a JSON string in the HTML-safe form every JSON answer and
// record of the system uses: <, > and & as \u003c,
// \u003e and \u0026, U+2028/U+2029 escaped, control characters escaped, and
// bytes that are not valid UTF-8 as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace cg::json
