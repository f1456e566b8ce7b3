/*
 * Makes text fit for a log line in one of two ways. appendValue leaves simple values bare and
 * sends the rest through quote, which escapes whatever is not printable; appendControlsEscaped
 * adds no quotes and escapes only control characters and invalid bytes. Both walk the text rune by
 * rune, with a shortcut for printable ASCII, and share appendEscape, so the same control character
 * looks the same in either form.
 */
#include "log/quote.hpp"

#include "common/utf8.hpp"
#include "log/unicode_printable.hpp"

namespace cg::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits the lowest `digits` nibbles, highest first: 0x1B with 2 digits gives "1b". Higher bits are
// dropped, so the caller must pick a wide enough count.
void appendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Space, '=', quotes and every byte from 0x80 up are left out, so a bare value cannot be mistaken
// for the start of another key=value pair.
bool isBareChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

bool isInvalidByte(const DecodedRune& r) { return r.width == 1 && r.codePoint == kReplacementChar; }

// Writes the character that starts `text` (`rune`, decoded from it) as an
// escape: \xNN for an invalid byte, the short escapes of C, \xNN for the other
// C0 controls and DEL, \uNNNN or \UNNNNNNNN for anything else.
void appendEscape(std::string& out, std::string_view text, const DecodedRune& rune) {
    const char32_t cp = rune.codePoint;
    if (isInvalidByte(rune)) {
        out += "\\x";
        // The byte has to come from the text, as the rune holds only the replacement character.
        appendHex(out, static_cast<unsigned char>(text[0]), 2);
        return;
    }
    switch (cp) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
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

}  // namespace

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
        const auto rune = decodeRune(text);
        if (rune.codePoint == '"' || rune.codePoint == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(rune.codePoint));
        } else if (!isInvalidByte(rune) && isPrintable(rune.codePoint)) {
            // A real U+FFFD passes the invalid-byte test because it is three bytes wide;
            // isPrintable then decides about it as about any other character.
            out.append(text.substr(0, rune.width));
        } else {
            appendEscape(out, text, rune);
        }
        text.remove_prefix(rune.width);
    }
    out.push_back('"');
    return out;
}

std::size_t appendControlsEscaped(std::string& out, std::string_view text) {
    std::size_t characters = 0;
    while (!text.empty()) {
        const auto first = static_cast<unsigned char>(text[0]);
        // Quotes and backslashes take this path too and stay as they are, so a literal \n in the
        // text looks the same as an escaped line feed.
        if (first >= 0x20 && first < 0x7F) {
            out.push_back(static_cast<char>(first));
            ++characters;
            text.remove_prefix(1);
            continue;
        }
        const auto rune = decodeRune(text);
        const char32_t cp = rune.codePoint;
        if (isInvalidByte(rune) || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
            const std::size_t before = out.size();
            appendEscape(out, text, rune);
            // ESC counts as four, the length of \x1b. coloredLine pads the message by this total,
            // so it must count what is shown, not what was read.
            characters += out.size() - before;  // an escape is ASCII
        } else {
            out.append(text.substr(0, rune.width));
            ++characters;
        }
        text.remove_prefix(rune.width);
    }
    return characters;
}

void appendValue(std::string& out, std::string_view text) {
    if (needsQuoting(text))
        out += quote(text);
    else
        out.append(text);
}

}  // namespace cg::log
