/*
 * Builds the literal in one pass, eating the view from the front: ASCII is handled byte by byte,
 * anything from 0x80 up goes through decodeRune, whose width says how far to advance.
 */
#include "json/json_string.hpp"

#include "common/utf8.hpp"

namespace cg::json {

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 15]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            text.remove_prefix(1);
            continue;
        }
        const auto r = decodeRune(text);
        // A U+FFFD really present in the text is three bytes long, so the width tells it from a
        // byte that failed to decode; the real one is copied unchanged below.
        if (r.width == 1 && r.codePoint == kReplacementChar) {
            out += "\\ufffd";
        } else if (r.codePoint == 0x2028 || r.codePoint == 0x2029) {
            out += r.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(text.substr(0, r.width));
        }
        text.remove_prefix(r.width);
    }
    out.push_back('"');
}

}  // namespace cg::json
