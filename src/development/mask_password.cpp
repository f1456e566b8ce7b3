#include "common/key_folding.hpp"
#include "development/dev_routes.hpp"
#include "json/json_text.hpp"

namespace cg::development {

// Every string literal followed by a colon is a key; one that the record decoder
// would take for nodePassword (its text decoded as the reader decodes it, then
// folded as the decoder folds keys) has its value replaced. Reading token by
// token rather than parsing first keeps the mask working on text that is not
// JSON, and keeps every other byte where it was.
std::string maskNodePassword(std::string_view text) {
    static const std::string kKey = foldKey("nodePassword");
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this index is in `out`
    std::size_t pos = 0;
    while ((pos = text.find('"', pos)) != std::string_view::npos) {
        const std::size_t keyEnd = json::stringEnd(text, pos);
        const std::size_t colon = json::skipSpace(text, keyEnd);
        const bool isKey = colon < text.size() && text[colon] == ':';
        if (!isKey || foldKey(json::decodeString(text.substr(pos, keyEnd - pos))) != kKey) {
            pos = keyEnd;
            continue;
        }
        const std::size_t valueStart = json::skipSpace(text, colon + 1);
        out.append(text.substr(copied, valueStart - copied));
        out += '"';
        out += kPasswordMask;
        out += '"';
        pos = copied = json::valueEnd(text, valueStart);
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace cg::development
