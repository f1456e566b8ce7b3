/*
 * Converts between raw bytes and %XX escapes in a single pass. Encoding asks one predicate, byte
 * by byte, whether the chosen set lets the byte stand; decoding takes no set, only the meaning of
 * a plus, so that flag has to match how the text was encoded.
 */
#include "common/percent.hpp"

#include "common/ascii.hpp"

namespace cg {

namespace {

bool isUnreserved(unsigned char c) { return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool stays(unsigned char c, PercentSet set) {
    switch (set) {
        case PercentSet::QueryComponent:
            return isUnreserved(c);
        case PercentSet::Path:
            return isUnreserved(c) ||
                   std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
        case PercentSet::RequestTarget:
            // The percent sign passes here, so "%2F" stays "%2F", while the other two sets turn it
            // into "%252F".
            return c > 0x20 && c < 0x7f &&
                   std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    }
    return false;
}

}  // namespace

std::string percentEncode(std::string_view text, PercentSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that byte 0xE9 shifts down to index 14 and gives "%E9"; a negative char
        // would index before the table.
        const auto c = static_cast<unsigned char>(ch);
        if (stays(c, set)) {
            out.push_back(ch);
        } else if (c == ' ' && set == PercentSet::QueryComponent) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist: "%4" fails because 0 + 2 reaches its size of 2, while "%41"
            // passes and gives "A".
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsBlank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace cg
