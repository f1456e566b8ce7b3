/*
 * Decodes, encodes, repairs, counts and checks UTF-8. The repairing and counting loops advance by
 * the width decodeRune returns, so that width must never be zero or they would not end.
 * isValidUtf8 applies the same acceptance rules through byte ranges instead of calling the
 * decoder, so a change to what counts as valid has to be made in both.
 */
#include "common/utf8.hpp"

namespace cg {

DecodedRune decodeRune(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    // Gives the six payload bits of byte i, or -1 when the text ends before it or it is not of the
    // form 10xxxxxx, so a truncated sequence fails without a read past the end.
    auto cont = [&](std::size_t i) -> int {
        if (i >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // Leads 0xC0 and 0xC1 could only begin overlong forms, so they drop to the final return. C3 A9
    // gives (3 << 6) | 0x29 = U+00E9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) {
            const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
            // The lead byte alone does not rule these out: E0 80 80 assembles to 0 and ED A0 80 to
            // U+D800.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
            const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    // Width 1 even if later bytes looked right: E2 82 followed by "A" yields two failures and then
    // "A".
    return {kReplacementChar, 1};
}

void appendUtf8(std::string& out, char32_t codePoint) {
    // Replaced before the length is chosen, so a bad value takes the three-byte branch and comes
    // out as EF BF BD.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = kReplacementChar;
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // Runs of ASCII, the usual case, go over whole.
        std::size_t ascii = 0;
        while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
        out.append(text.substr(0, ascii));
        text.remove_prefix(ascii);
        // decodeRune reads the first byte unconditionally, so text that ended in ASCII must stop
        // here.
        if (text.empty()) break;
        const auto r = decodeRune(text);
        // A real U+FFFD in the input has the same code point but width 3, so it is copied as it
        // stands.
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

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Narrowing the second byte is enough to refuse bad code points without assembling them:
        // ED A0 would begin U+D800, and F4 90 would begin U+110000.
        unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0)
                lo = 0xa0;  // no overlong forms
            else if (c == 0xed)
                hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0)
                lo = 0x90;  // no overlong forms
            else if (c == 0xf4)
                hi = 0x8f;  // nothing above U+10FFFF
        } else {
            return false;
        }
        // Must come before the reads below; i < n holds here, so the subtraction cannot wrap.
        if (n - i < len) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t j = 2; j < len; ++j)
            if ((p[i + j] & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

}  // namespace cg
