// Statement grammar of the environment file.
//
// The text is a byte string that is mostly UTF-8. Two views of it are used:
//  - Around names and values, "white space" and "blank" are characters: the
//    bytes are decoded as UTF-8, so U+0085 and U+00A0 are the sequences C2 85
//    and C2 A0, and a byte that is not valid UTF-8 is an ordinary character
//    (neither white space nor blank), never skipped or trimmed.
//  - Inside a name every byte is judged on its own, as a Latin-1 character:
//    the single bytes 0x85 and 0xA0 are blanks there, C3 A0 ("à") is accepted
//    as two letters, C3 A9 ("é") is refused because 0xA9 is "©".
// Unquoted values are turned into valid UTF-8 (each bad byte becomes U+FFFD);
// quoted values keep their bytes.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/utf8.hpp"
#include "settings/env_file.hpp"

namespace cg::settings {
namespace {

using Rune = DecodedRune;
constexpr char32_t kBadRune = kReplacementChar;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character at `pos` (strict UTF-8; a byte that starts no valid sequence is
// a replacement of width 1, so decoding always moves on).
Rune decodeRune(std::string_view s, std::size_t pos) { return cg::decodeRune(s.substr(pos)); }

// The character that ends `s` and its width; a replacement of width 1 when the
// last bytes are not one complete valid sequence.
Rune decodeLastRune(std::string_view s) {
    const std::size_t end = s.size();
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1};
    std::size_t start = end - 1;
    const std::size_t lim = end >= 4 ? end - 4 : 0;
    while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    const Rune r = decodeRune(s, start);
    if (start + r.width != end) return {kBadRune, 1};
    return r;
}

// Unicode White_Space, line feed included.
bool isWhiteSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// White space that stays on its line: everything above but line feed and the
// separators of the other scripts.
bool isBlank(char32_t c) {
    switch (c) {
        case '\t':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
            return true;
        default:
            return false;
    }
}

std::size_t skipWhiteSpace(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const Rune r = decodeRune(s, pos);
        if (!isWhiteSpace(r.codePoint)) break;
        pos += r.width;
    }
    return pos;
}

std::size_t skipBlanks(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        const Rune r = decodeRune(s, pos);
        if (!isBlank(r.codePoint)) break;
        pos += r.width;
    }
    return pos;
}

std::string_view trimEndWhiteSpace(std::string_view s) {
    while (!s.empty()) {
        const Rune r = decodeLastRune(s);
        if (!isWhiteSpace(r.codePoint)) break;
        s.remove_suffix(r.width);
    }
    return s;
}

// Name bytes, each read as Latin-1. Blanks are accepted (and kept inside the
// name); so are the Latin-1 letters and numbers: ª µ º ² ³ ¹ ¼ ½ ¾ and
// À..ÿ without × and ÷.
bool isNameBlankByte(unsigned char b) {
    return b == '\t' || b == '\v' || b == '\f' || b == '\r' || b == ' ' || b == 0x85 || b == 0xA0;
}

bool isNameByte(unsigned char b) {
    if (b < 0x80) {
        return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '.' ||
               isNameBlankByte(b);
    }
    switch (b) {
        case 0x85:
        case 0xA0:  // blanks
        case 0xAA:
        case 0xB5:
        case 0xBA:  // ª µ º
        case 0xB2:
        case 0xB3:
        case 0xB9:  // ² ³ ¹
        case 0xBC:
        case 0xBD:
        case 0xBE:  // ¼ ½ ¾
            return true;
        default:
            return b >= 0xC0 && b != 0xD7 && b != 0xF7;
    }
}

bool isReferenceNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Backslash-n and backslash-r become line breaks; every other backslash pair
// is kept whole, so the next stage still sees it. A backslash before a line
// feed starts no pair.
std::string applyEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
            const char next = s[++i];
            if (next == 'n') {
                out += '\n';
            } else if (next == 'r') {
                out += '\r';
            } else {
                out += '\\';
                out += next;
            }
        } else {
            out += s[i];
        }
    }
    return out;
}

// A backslash stands for the character after it, except before "$", where it
// stays so that expansion can turn the pair into a literal dollar.
std::string removeBackslashes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '$') ++i;
        out += s[i];
    }
    return out;
}

// Replaces each reference `[\]$[(][{][NAME][}]` (every optional part taken
// when present) from left to right. The result is not scanned again, so a value
// that holds "$X" is copied as it is. False when the file has referenced more
// than its allowance.
bool expand(std::string_view s, const EnvFileVariables& vars, std::size_t& referenced, std::string& out) {
    out.clear();
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t special = s.find_first_of("$\\", pos);
        if (special == std::string_view::npos) {
            out += s.substr(pos);
            break;
        }
        out += s.substr(pos, special - pos);
        pos = special;
        const std::size_t start = pos;
        bool escaped = false;
        if (s[pos] == '\\' && pos + 1 < n && s[pos + 1] == '$') {
            escaped = true;
            pos += 2;
        } else if (s[pos] == '$') {
            pos += 1;
        } else {
            out += s[pos++];
            continue;
        }
        bool paren = false;
        if (pos < n && s[pos] == '(') {
            paren = true;
            ++pos;
        }
        if (pos < n && s[pos] == '{') ++pos;
        const std::size_t nameStart = pos;
        while (pos < n && isReferenceNameByte(s[pos])) ++pos;
        const std::string_view name = s.substr(nameStart, pos - nameStart);
        if (pos < n && s[pos] == '}') ++pos;
        const std::string_view occurrence = s.substr(start, pos - start);

        if (escaped || paren) {
            out += occurrence.substr(1);
        } else if (!name.empty()) {
            const auto found = vars.find(std::string(name));
            if (found != vars.end()) {
                referenced += found->second.size();
                if (referenced > kMaxReferencedBytes) return false;
                out += found->second;
            }
        } else {
            out += occurrence;
        }
    }
    return true;
}

std::string foldLineEnds(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
        out += in[i];
    }
    return out;
}

// Why a byte ends a name: the character itself when it is printable ASCII.
std::string notInAName(unsigned char b) {
    if (b > 0x20 && b < 0x7F) return std::string("\"") + static_cast<char>(b) + "\" is not allowed in a name";
    char text[48];
    std::snprintf(text, sizeof text, "byte 0x%02X is not allowed in a name", b);
    return text;
}

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<EnvFileVariables> run() {
        for (;;) {
            pos_ = skipWhiteSpace(s_, pos_);
            if (pos_ == s_.size()) return std::move(vars_);
            if (s_[pos_] == '#') {
                const std::size_t lineFeed = s_.find('\n', pos_);
                if (lineFeed == std::string_view::npos) return std::move(vars_);
                pos_ = lineFeed;
                continue;
            }
            const std::size_t statement = pos_;
            std::string name;
            if (!readName(name)) return malformed(statement);
            pos_ = skipBlanks(s_, pos_);
            std::string value;
            if (!readValue(value)) return malformed(statement);
            vars_[std::move(name)] = std::move(value);
        }
    }

private:
    // Leaves pos_ after the separator, or where the value starts when the text
    // ends without one (that value belongs to the empty name).
    bool readName(std::string& name) {
        pos_ = skipBlanks(s_, pos_);
        constexpr std::string_view kExport = "export";
        if (s_.substr(pos_).starts_with(kExport)) {
            const std::size_t after = pos_ + kExport.size();
            if (after < s_.size() && isBlank(decodeRune(s_, after).codePoint)) pos_ = skipBlanks(s_, after);
        }
        if (pos_ == s_.size()) return fail("\"export\" with no name after it");
        for (std::size_t i = pos_; i < s_.size(); ++i) {
            const auto b = static_cast<unsigned char>(s_[i]);
            if (b == '=' || b == ':') {
                name = trimEndWhiteSpace(s_.substr(pos_, i - pos_));
                pos_ = i + 1;
                return true;
            }
            if (!isNameByte(b)) return fail(b == '\n' ? "a name with no \"=\" after it" : notInAName(b));
        }
        name.clear();
        return true;
    }

    bool readValue(std::string& value) {
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) return readQuoted(value);
        return readUnquoted(value);
    }

    bool readQuoted(std::string& value) {
        const char quote = s_[pos_];
        std::size_t close = pos_ + 1;
        while (close < s_.size() && !(s_[close] == quote && s_[close - 1] != '\\')) ++close;
        if (close == s_.size()) return fail(quote == '"' ? "unclosed double quote" : "unclosed single quote");
        std::string_view inner = s_.substr(pos_, close - pos_);
        while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
        while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
        pos_ = close + 1;
        if (quote == '\'') {
            value = inner;
            return true;
        }
        return expanded(removeBackslashes(applyEscapes(inner)), value);
    }

    bool readUnquoted(std::string& value) {
        std::size_t lineEnd = pos_;
        while (lineEnd < s_.size() && s_[lineEnd] != '\n' && s_[lineEnd] != '\r') ++lineEnd;
        const std::string line = toValidUtf8(s_.substr(pos_, lineEnd - pos_));
        pos_ = lineEnd;

        // A comment starts at the last "#" that follows a blank; a "#" at the
        // very start belongs to the value.
        std::string_view text = line;
        for (std::size_t hash = text.rfind('#'); hash != std::string_view::npos && hash > 0;
             hash = text.rfind('#', hash - 1)) {
            if (isBlank(decodeLastRune(text.substr(0, hash)).codePoint)) {
                text = text.substr(0, hash);
                break;
            }
        }
        while (!text.empty()) {
            const Rune last = decodeLastRune(text);
            if (!isBlank(last.codePoint)) break;
            text.remove_suffix(last.width);
        }
        text.remove_prefix(skipBlanks(text, 0));
        return expanded(text, value);
    }

    bool expanded(std::string_view text, std::string& value) {
        if (expand(text, vars_, referenced_, value)) return true;
        return fail("its references copy more than " + std::to_string(kMaxReferencedBytes >> 20) + " MiB");
    }

    bool fail(std::string reason) {
        fault_ = std::move(reason);
        return false;
    }

    // "line 3: unclosed double quote", counting the line where the statement began.
    Result<EnvFileVariables> malformed(std::size_t statement) const {
        const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(statement), '\n');
        return Result<EnvFileVariables>::fail(ErrorKind::Invalid, "line " + std::to_string(line) + ": " + fault_);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    EnvFileVariables vars_;
    std::size_t referenced_ = 0;
    std::string fault_;
};

}  // namespace

Result<EnvFileVariables> parseEnvFile(std::string_view text) {
    const std::string folded = foldLineEnds(text);
    return Parser(folded).run();
}

}  // namespace cg::settings
