#pragma once

#include <string>
#include <string_view>

namespace cg {

// A JSON key in the folded form key matching compares: ASCII letters in lower
// case, and the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN
// onto k, LATIN SMALL LETTER LONG S onto s); other characters stay, and bytes
// that are not UTF-8 become U+FFFD. "NodePassword", "nodepassword" and
// "nodePa\u017f\u017fword" fold alike.
std::string foldKey(std::string_view key);

}  // namespace cg
