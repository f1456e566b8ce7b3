/*
 * Supplies the two decisions a JSON log line needs: how to write a text as a string literal, and
 * whether a text can stand unquoted as a number. formatJsonLine quotes a number value that
 * isJsonNumber rejects, such as "NaN", so the line remains valid JSON.
 */
#include "log/json_text.hpp"

#include "common/utf8.hpp"

namespace cg::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text[0]);
        if (first >= 0x20 && first < 0x7F) {
            if (first == '"' || first == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(first));
            text.remove_prefix(1);
            continue;
        }
        const auto [cp, width] = decodeRune(text);
        switch (cp) {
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
                // The C1 range is tested on decoded code points, not bytes: U+0085 arrives as C2
                // 85 and is escaped, while a lone byte 0x85 is invalid and becomes U+FFFD.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
                    appendUnicodeEscape(out, cp);
                else if (width == 1 && cp == kReplacementChar)
                    appendUtf8(out, kReplacementChar);
                else
                    out.append(text.substr(0, width));
        }
        text.remove_prefix(width);
    }
    out.push_back('"');
}

bool isJsonNumber(std::string_view text) {
    std::size_t i = 0;
    // Advances the shared i over a run of digits and returns false when the run is empty, which
    // rejects "1." and "1e+".
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return false;
    }
    // Leftover text makes the answer false: "012" stops behind its zero, "12ms" behind the 2.
    return i == text.size();
}

}  // namespace cg::log
