/*
 * Folds a key in one pass, byte by byte for ASCII and through the UTF-8 decoder otherwise.
 */
#include "common/key_folding.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace cg {

std::string foldKey(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    while (!key.empty()) {
        const char c = key[0];
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(asciiLower(c));
            key.remove_prefix(1);
            continue;
        }
        const auto r = decodeRune(key);
        if (r.codePoint == 0x212A)
            out.push_back('k');
        else if (r.codePoint == 0x017F)
            out.push_back('s');
        else if (r.width == 1 && r.codePoint == kReplacementChar)
            appendUtf8(out, kReplacementChar);
        else
            out.append(key.substr(0, r.width));
        key.remove_prefix(r.width);
    }
    return out;
}

}  // namespace cg
