/*
 * Decides whether a log value can stand bare and, if not, wraps it in double quotes with escapes.
 * appendValue is the entry point the line formatter uses: it tests every byte against a small bare
 * set and calls quote only when one falls outside it. Quoting copies printable text as it is and
 * escapes the rest, so a quoted value contains no raw line feed.
 */
#include "log/quote.hpp"

#include "common/utf8.hpp"
#include "log/unicode_printable.hpp"

namespace cg::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0x1B with two digits uses
// shifts 4 and 0 and gives "1b".
void appendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Space, '=', ':' and the double quote are not in the set, nor is any byte from 0x80 up; a time
// stamp with colons is therefore quoted.
bool isBareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

// Empty text has no offending byte and needs no quotes, so an empty field is written as its key
// and '=' with nothing after.
bool needsQuoting(std::string_view text) {
    for (unsigned char c : text)
        if (!isBareChar(c)) return true;
    return false;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        // Printable ASCII is by far the common case: copy it without decoding.
        const auto first = static_cast<unsigned char>(text[0]);
        if (first >= 0x20 && first < 0x7F && first != '"' && first != '\\') {
            out.push_back(static_cast<char>(first));
            text.remove_prefix(1);
            continue;
        }
        const auto [cp, width] = decodeRune(text);
        // Width 1 marks a byte that is not valid UTF-8. The original byte is shown, not the
        // replacement character: 0xFF becomes \xff. A genuine U+FFFD is three bytes wide and falls
        // through to the cases below.
        if (width == 1 && cp == kReplacementChar) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
        } else if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (isPrintable(cp)) {
            out.append(text.substr(0, width));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        appendHex(out, cp, 2);
                    } else if (cp < 0x10000) {
                        out += "\\u";
                        appendHex(out, cp, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, cp, 8);
                    }
            }
        }
        text.remove_prefix(width);
    }
    out.push_back('"');
    return out;
}

void appendValue(std::string& out, std::string_view text) {
    if (needsQuoting(text))
        out += quote(text);
    else
        out.append(text);
}

}  // namespace cg::log
