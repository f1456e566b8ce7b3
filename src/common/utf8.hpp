#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cg {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
    char32_t codePoint;  // kReplacementChar when the bytes are not valid UTF-8
    std::size_t width;   // bytes consumed; 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the start of `text` (which must not be empty).
// Overlong forms, surrogates and code points above U+10FFFF are invalid and
// consume one byte, so every invalid byte can be reported on its own.
DecodedRune decodeRune(std::string_view text);

// Appends the UTF-8 encoding of `codePoint` (surrogates and out-of-range values
// are written as U+FFFD).
void appendUtf8(std::string& out, char32_t codePoint);

// `text` with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool isValidUtf8(std::string_view text);

// Number of code points, an invalid byte counting as one.
std::size_t runeCount(std::string_view text);

}  // namespace cg
