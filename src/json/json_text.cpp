/*
 * Finds boundaries in JSON text and decodes string literals without building a tree. Positions are
 * indexes into the caller's view: skipSpace, stringEnd and valueEnd return a new one, while
 * scanNumber moves the one it is given, also when it fails. valueEnd steps over quoted parts with
 * stringEnd, so commas and brackets inside strings do not count. No state is kept between calls.
 */
#include "json/json_text.hpp"

#include <optional>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace cg::json {
namespace {

bool isDigit(char c) { return isAsciiDigit(static_cast<unsigned char>(c)); }

// The four hexadecimal digits at `pos`, if there are four.
std::optional<char32_t> hex4(std::string_view s, std::size_t pos) {
    if (pos + 4 > s.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(s[pos + i]);
        if (digit < 0) return std::nullopt;
        // Each digit shifts in four bits: "00e9" ends as 0xE9.
        v = (v << 4) | static_cast<char32_t>(digit);
    }
    return v;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

// Reads a run of digits at `pos`; `missing` says what it is when there is none.
NumberScan digits(std::string_view s, std::size_t& pos, NumberScan missing) {
    // The end of the text is tested before `missing` applies, so "-" gives EndOfText but "-x"
    // gives BadIntegerDigit.
    if (pos >= s.size()) return NumberScan::EndOfText;
    if (!isDigit(s[pos])) return missing;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    return NumberScan::Complete;
}

}  // namespace

std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    return pos;
}

std::size_t stringEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        // Skipping the byte after a backslash keeps \" from closing the literal. A backslash that
        // ends the text pushes i past the end, and the text's size is returned.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

std::string decodeString(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    // Starts behind the opening quote, which is assumed and not checked.
    std::size_t i = 1;
    while (i < literal.size() && literal[i] != '"') {
        const char c = literal[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Valid UTF-8 is copied as it is; each invalid byte becomes U+FFFD.
            const auto rune = decodeRune(literal.substr(i));
            if (rune.width == 1 && rune.codePoint == kReplacementChar)
                appendUtf8(out, kReplacementChar);
            else
                out.append(literal.substr(i, rune.width));
            i += rune.width;
            continue;
        }
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= literal.size()) break;  // a backslash that ends the text
        const char e = literal[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out.push_back('\b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                out.push_back(e);
                continue;
        }
        const auto unit = hex4(literal, i);
        if (!unit) {
            appendUtf8(out, kReplacementChar);
            continue;
        }
        i += 4;
        // A high surrogate followed by a low one is one character; any other
        // surrogate stands alone and becomes U+FFFD (appendUtf8 sees to that).
        if (isHighSurrogate(*unit) && i + 1 < literal.size() && literal[i] == '\\' && literal[i + 1] == 'u') {
            const auto low = hex4(literal, i + 2);
            if (low && isLowSurrogate(*low)) {
                appendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
                i += 6;
                continue;
            }
        }
        appendUtf8(out, *unit);
    }
    return out;
}

std::size_t valueEnd(std::string_view text, std::size_t start) {
    if (start < text.size() && text[start] == '"') return stringEnd(text, start);
    std::size_t depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Lands on the string's last byte, because the loop's ++i takes the final step.
            i = stringEnd(text, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // At depth 0 this bracket closes the container around the value, so it is left to the
            // caller. Brackets are counted without matching their kinds. In "[1,2],3" the comma at
            // index 2 is at depth 1 and is passed over; the one at index 5 ends the value.
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

NumberScan scanNumber(std::string_view text, std::size_t& pos) {
    if (pos < text.size() && text[pos] == '-') ++pos;
    // A leading zero is the whole integer part: "012" is Complete with pos on the '1', and the
    // caller has to notice what is left over.
    if (pos < text.size() && text[pos] == '0') {
        ++pos;
    } else if (auto scan = digits(text, pos, NumberScan::BadIntegerDigit); scan != NumberScan::Complete) {
        return scan;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (auto scan = digits(text, pos, NumberScan::BadFractionDigit); scan != NumberScan::Complete) return scan;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        if (auto scan = digits(text, pos, NumberScan::BadExponentDigit); scan != NumberScan::Complete) return scan;
    }
    return NumberScan::Complete;
}

}  // namespace cg::json
