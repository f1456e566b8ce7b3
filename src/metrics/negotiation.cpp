/*
 * Picks the content type and the compression of a scrape answer from the request headers. For the
 * type, parseAccept turns the header into ranges sorted by preference, and negotiateContentType
 * walks them until one settles the choice. For the compression, negotiateEncoding reads the
 * codings straight from views of the header lines, then compares their quality values. Malformed
 * input raises no error: the entry or the rest of its line is dropped, or its quality becomes 0.
 */
#include "metrics/negotiation.hpp"

#include <charconv>
#include <map>

namespace cg::metrics {
namespace {

std::string_view trim(std::string_view s, std::string_view chars = " ") {
    const auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// Returns at least one piece, even for empty input, so callers may use element 0 unchecked. Empty
// pieces are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0;;) {
        const auto next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) return out;
        pos = next + 1;
    }
}

struct MediaRange {
    std::string type, subType;
    double q = 1;
    std::map<std::string, std::string> params;
};

// Parses an Accept header and orders it by preference: higher q first, then a
// specific type or subtype before a wildcard (a stable insertion sort, so equal
// entries keep the order they were sent in).
std::vector<MediaRange> parseAccept(std::string_view header) {
    std::vector<MediaRange> ranges;
    for (auto part : split(header, ',')) {
        part = trim(part);
        MediaRange r;
        const auto mrp = split(part, ';');
        const auto sp = split(mrp[0], '/');
        r.type = trim(sp[0]);
        if (sp.size() == 1 && r.type == "*")
            r.subType = "*";
        else if (sp.size() == 2)
            r.subType = trim(sp[1]);
        else
            continue;
        for (std::size_t i = 1; i < mrp.size(); ++i) {
            const auto eq = mrp[i].find('=');
            if (eq == std::string_view::npos) continue;
            const std::string token(trim(mrp[i].substr(0, eq)));
            const auto value = mrp[i].substr(eq + 1);
            if (token == "q") {
                double q = 0;
                // The whole value must be a number, since from_chars skips no blanks and the end
                // pointer is checked: "q=0.5" gives 0.5, but "q= 0.5" and "q=0.5x" give 0.
                const auto res = std::from_chars(value.data(), value.data() + value.size(), q);
                r.q = (res.ec == std::errc() && res.ptr == value.data() + value.size()) ? q : 0;
            } else {
                r.params[token] = std::string(trim(value));
            }
        }
        ranges.push_back(std::move(r));
    }
    // The wildcard tests do not look at q, so two ranges can each come before the other. std::sort
    // requires a strict weak ordering and must not be given this comparison; the insertion loop
    // below ends whatever it answers.
    auto less = [](const MediaRange& a, const MediaRange& b) {
        if (a.q > b.q) return true;
        if (a.type != "*" && b.type == "*") return true;
        if (a.subType != "*" && b.subType == "*") return true;
        return false;
    };
    for (std::size_t i = 1; i < ranges.size(); ++i)
        for (std::size_t j = i; j > 0 && less(ranges[j], ranges[j - 1]); --j) std::swap(ranges[j], ranges[j - 1]);
    return ranges;
}

// Quality value of Accept-Encoding: "0", "1", "0.xyz", "1.000"; -1 when malformed.
double parseQuality(std::string_view& s) {
    // Consumes the number from the front of the view and leaves what follows it. "0.25" adds 2 *
    // 0.1 and 5 * 0.01 to 0; "1.5" exceeds 1 and gives -1.
    double q = 0;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '0' || s[i] == '1')) {
        q = s[i] - '0';
        ++i;
    } else {
        return -1;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            q += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
    }
    s.remove_prefix(i);
    return q > 1 ? -1 : q;
}

bool isTokenChar(char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"[]?={}").find(c) == std::string_view::npos;
}

}  // namespace

std::string negotiateContentType(std::string_view accept) {
    std::string escaping = "underscores";
    for (const auto& r : parseAccept(accept)) {
        // The scheme is read before the range is judged, so a range that is passed over can still
        // set it. With "text/plain;version=1.0.0;escaping=dots, text/plain;version=0.0.4" the
        // second range ends the loop and the answer keeps "dots".
        if (const auto it = r.params.find("escaping"); it != r.params.end()) {
            const auto& v = it->second;
            if (v == "allow-utf-8" || v == "underscores" || v == "dots" || v == "values") escaping = v;
        }
        const auto version = r.params.count("version") ? r.params.at("version") : std::string();
        const bool proto = r.type + "/" + r.subType == "application/vnd.google.protobuf" && r.params.count("proto") &&
                           r.params.at("proto") == "io.prometheus.client.MetricFamily" && r.params.count("encoding") &&
                           (r.params.at("encoding") == "delimited" || r.params.at("encoding") == "text" ||
                            r.params.at("encoding") == "compact-text");
        const bool text = r.type == "text" && r.subType == "plain" && (version == "0.0.4" || version.empty());
        if (proto || text) break;
    }
    return "text/plain; version=0.0.4; charset=utf-8; escaping=" + escaping;
}

std::string negotiateEncoding(const std::vector<std::string_view>& lines) {
    struct Coding {
        std::string_view value;
        double q;
    };
    std::vector<Coding> codings;
    auto skipSpace = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    for (auto s : lines) {
        // Each break gives up only the current line; codings already stored from it remain. In
        // "gzip, br;q=x" gzip is kept and br is not.
        for (;;) {
            std::size_t n = 0;
            while (n < s.size() && (isTokenChar(s[n]) || s[n] == '/')) ++n;
            Coding coding{s.substr(0, n), 1};
            s.remove_prefix(n);
            if (coding.value.empty()) break;
            skipSpace(s);
            if (!s.empty() && s.front() == ';') {
                s.remove_prefix(1);
                skipSpace(s);
                if (s.substr(0, 2) != "q=") break;
                s.remove_prefix(2);
                coding.q = parseQuality(s);
                if (coding.q < 0) break;
            }
            codings.push_back(coding);
            skipSpace(s);
            if (s.empty() || s.front() != ',') break;
            s.remove_prefix(1);
            skipSpace(s);
        }
    }
    std::string best = "identity";
    double bestQ = -1;
    // Identity is tried first and a later match needs a strictly higher q, which is how it wins
    // ties: "*" sets 1 for identity, and gzip with 1 cannot replace it. Starting at -1 lets a
    // coding with q=0 match, so the check after the loop turns "gzip;q=0" back into identity.
    for (const char* offer : {"identity", "gzip"})
        for (const auto& coding : codings)
            if (coding.q > bestQ && (coding.value == "*" || coding.value == offer)) {
                bestQ = coding.q;
                best = offer;
            }
    if (bestQ == 0) best = "identity";
    return best;
}

}  // namespace cg::metrics
