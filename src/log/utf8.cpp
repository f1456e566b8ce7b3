/*
 * Converts between UTF-8 bytes and code points, treating damaged input as data rather than as an
 * error. decodeRune reports a code point and the bytes it took, and toValidUtf8 and runeCount walk
 * a view by that width until it is empty. appendUtf8 goes the other way for a single code point.
 */
#include "log/utf8.hpp"

namespace cg::log {

// The text must not be empty, as its first byte is read at once. A failed decode takes one byte,
// so a caller's loop still advances and tries again at the next byte.
DecodedRune decodeRune(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    auto cont = [&](std::size_t i) -> int {
        if (i >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            // Rejects overlong forms and surrogates: E0 80 80 gives 0 and fails, while E2 82 AC
            // gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    return {kReplacementChar, 1};
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto r = decodeRune(text);
        // Width 1 tells a bad byte from a replacement character properly encoded in the input,
        // which is copied unchanged.
        if (r.codePoint == kReplacementChar && r.width == 1)
            appendUtf8(out, kReplacementChar);
        else
            out.append(text.substr(0, r.width));
        text.remove_prefix(r.width);
    }
    return out;
}

std::size_t runeCount(std::string_view text) {
    std::size_t n = 0;
    while (!text.empty()) {
        text.remove_prefix(decodeRune(text).width);
        ++n;
    }
    return n;
}

}  // namespace cg::log
