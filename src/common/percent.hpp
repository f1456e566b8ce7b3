#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cg {

// Which bytes percent-encoding leaves as they are.
enum class PercentSet {
    // A query component: letters, digits and "-._~" stay, a blank becomes "+",
    // every other byte "%XX" (the form Proxmox tickets travel in).
    QueryComponent,
    // A URL path: letters, digits, "-._~" and "$&+,/:;=@" stay.
    Path,
    // A request line's target: only bytes that may not stand there (controls,
    // blank, DEL, non-ASCII and "\"<>\^`{|}) are encoded; escapes already in
    // the text stay as they are.
    RequestTarget,
};

// Percent-encoding with uppercase hexadecimal digits.
std::string percentEncode(std::string_view text, PercentSet set);

// Query escaping: how Proxmox tickets and form fields travel.
inline std::string queryEscape(std::string_view text) { return percentEncode(text, PercentSet::QueryComponent); }

// Decodes "%XX" escapes (and "+" as a blank when `plusIsBlank`); nullopt when
// an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank);

}  // namespace cg
