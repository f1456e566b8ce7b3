/*
 * Handles the lexical side of URLs: percent escapes, query strings and path cleaning, all on text
 * alone with no lookup of files or hosts. Query parsing splits the raw text first and decodes each
 * component afterwards, so an escaped separator stays part of its key or value.
 */
#include "http/url.hpp"

#include "common/percent.hpp"

namespace cg::http {
std::optional<std::string> unescapePath(std::string_view raw) { return percentDecode(raw, false); }

std::optional<std::string> unescapeQueryComponent(std::string_view raw) { return percentDecode(raw, true); }

QueryPairs parseQuery(std::string_view query) {
    QueryPairs pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Only a literal ";" drops the pair; an escaped one (%3B) is decoded later and kept.
        if (item.empty() || item.find(';') != std::string_view::npos) continue;
        const auto eq = item.find('=');
        auto key = unescapeQueryComponent(item.substr(0, eq));
        // The split is at the first "=": "a=b=c" gives key "a" and value "b=c", and a bare "a"
        // gives an empty value.
        auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
        if (!key || !value) continue;
        pairs.emplace_back(std::move(*key), std::move(*value));
    }
    return pairs;
}

std::optional<std::string> firstValue(const QueryPairs& pairs, std::string_view name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return std::nullopt;
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        const std::string_view seg = path.substr(start, i - start);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." removes the last real segment. With none left, a rooted path drops it and a
            // relative one keeps it: "/../x" gives "/x", "a/../../x" gives "../x".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(seg);
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

std::string escapePath(std::string_view path) { return percentEncode(path, PercentSet::Path); }

}  // namespace cg::http
