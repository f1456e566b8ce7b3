#pragma once

namespace cg::log {
// True for letters, marks, numbers, punctuation, symbols and the ASCII space:
// the characters that quoting leaves unescaped.
bool isPrintable(char32_t codePoint);
}  // namespace cg::log
