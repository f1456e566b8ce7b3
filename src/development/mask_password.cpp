#include <cstdlib>

#include "common/key_folding.hpp"
#include "common/utf8.hpp"
#include "development/dev_routes.hpp"

namespace cg::development {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at `open` (one past its closing
// quote), or the end of the text when it is not closed.
std::size_t stringEnd(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// The key's text with escapes decoded and folded the way the record decoder
// matches keys, so that "NodePassword", "node\u0050assword" and
// "nodePa\u017f\u017fword" are all recognised as it recognises them.
std::string foldedKey(std::string_view literal) {
    std::string decoded;
    for (std::size_t i = 1; i < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 >= literal.size()) {
            decoded.push_back(c);
            continue;
        }
        const char e = literal[++i];
        if (e == 'u' && i + 4 < literal.size()) {
            const std::string hex(literal.substr(i + 1, 4));
            i += 4;
            cg::appendUtf8(decoded, static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
        } else {
            decoded.push_back(e);
        }
    }
    return foldKey(decoded);
}

// The end of the value that starts at `start`: a string literal, or anything up
// to the next "," or "}" at the same nesting depth (or the end of the text).
std::size_t valueEnd(std::string_view text, std::size_t start) {
    if (start < text.size() && text[start] == '"') return stringEnd(text, start);
    int depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = stringEnd(text, i) - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

}  // namespace

std::string maskNodePassword(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t end = stringEnd(text, i);
        const std::string_view literal = text.substr(i, end - i);
        out.append(literal);
        i = end;
        std::size_t j = i;
        while (j < text.size() && isSpace(text[j])) ++j;
        if (j >= text.size() || text[j] != ':' || foldedKey(literal) != "nodepassword") continue;
        ++j;
        while (j < text.size() && isSpace(text[j])) ++j;
        out.append(text.substr(i, j - i));
        out += "\"";
        out += kPasswordMask;
        out += "\"";
        i = valueEnd(text, j);
    }
    return out;
}

}  // namespace cg::development
