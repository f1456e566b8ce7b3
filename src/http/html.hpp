#pragma once

#include <string>
#include <string_view>

namespace cg::http {

// `text` with &, <, >, " and ' written as character references, for HTML
// attributes and text.
std::string htmlEscape(std::string_view text);

}  // namespace cg::http
