#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cg::log {

// True unless every character is an ASCII letter or digit or one of - . _ / @ ^ +
// (the empty text needs no quotes).
bool needsQuoting(std::string_view text);

// `text` in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes, DEL and invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN
// for characters that are not printable; everything else unchanged.
std::string quote(std::string_view text);

// Appends `text` unquoted, with its control characters (C0, DEL, C1) and its
// invalid UTF-8 bytes written as quote() writes them (\n, \x1b, \u009b, \xff)
// and every other character unchanged: for text shown as it is that must never
// start a line or drive a terminal. Returns the number of characters appended.
std::size_t appendControlsEscaped(std::string& out, std::string_view text);

// The value as a log line writes it: bare when it needs no quoting, else quoted.
void appendValue(std::string& out, std::string_view text);

}  // namespace cg::log
