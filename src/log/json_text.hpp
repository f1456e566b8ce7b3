#pragma once

#include <string>
#include <string_view>

namespace cg::log {

// Appends `text` as a JSON string (RFC 8259), quotes included. Besides what
// JSON requires (\" \\ and the C0 controls, as \n, \t… or \u00NN), DEL, the C1
// controls and U+2028/U+2029 are escaped too, so a line stays one line and
// harmless on a terminal and in JavaScript; an invalid UTF-8 byte becomes
// U+FFFD, as JSON text must be UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Whether `text` is a number as JSON writes one (so not "NaN", "+Inf" or "1.").
bool isJsonNumber(std::string_view text);

}  // namespace cg::log
