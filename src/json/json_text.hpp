#pragma once

// JSON text below the grammar (RFC 8259): white space, where a string literal
// or a value ends, what a string literal stands for, and the number grammar.
//
// The strict reader (json_record.hpp) uses these on text it has validated; the
// password mask of the payload dump uses them on any text, since a decrypted
// record need not be JSON at all. So every function here also takes text that
// is not valid JSON: it never reads out of bounds, and where the text is valid
// it gives exactly what the reader gives.

#include <cstddef>
#include <string>
#include <string_view>

namespace cg::json {

// Space, tab, line feed or carriage return.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first index at or after `pos` that is not white space, or the text's end.
std::size_t skipSpace(std::string_view text, std::size_t pos);

// One past the closing quote of the string literal whose opening quote is at
// `open`; the text's end when the literal is not closed.
std::size_t stringEnd(std::string_view text, std::size_t open);

// What the string literal `literal` (from its opening quote) stands for:
// escapes decoded, a surrogate pair joined into one character, a lone surrogate
// escape and every invalid UTF-8 byte as U+FFFD. Outside the grammar: an
// unknown escape stands for its letter, a \u without four hexadecimal digits for
// U+FFFD, and a literal that is not closed runs to the end of `literal`.
std::string decodeString(std::string_view literal);

// Where the value that starts at `start` ends: one past a string literal; for
// anything else the first ',' or unmatched closing bracket outside strings, or
// the text's end. So a number, literal or container comes with the white space
// that follows it.
std::size_t valueEnd(std::string_view text, std::size_t start);

// How reading a number literal ended.
enum class NumberScan {
    Complete,          // one past the literal
    EndOfText,         // the text ended where the grammar wants a digit
    BadIntegerDigit,   // at the byte where the integer part should start
    BadFractionDigit,  // at the byte after the decimal point
    BadExponentDigit,  // at the byte where the exponent's digits should start
};

// Reads the JSON number literal at `pos` ("-12.5e3"; no '+', no leading zero
// before other digits, at least one digit after '.' and in the exponent) and
// leaves `pos` where the reading ended.
NumberScan scanNumber(std::string_view text, std::size_t& pos);

}  // namespace cg::json
