#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cg::http {

// Decodes %XX escapes of a request path ("+" stays "+"); nullopt when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view raw);

// Form decoding of one query component: "+" is a blank, %XX decoded; nullopt when malformed.
std::optional<std::string> unescapeQueryComponent(std::string_view raw);

// The pairs of a query string in order. Pairs that cannot be decoded, that hold
// a ";" or that are empty are left out, as form decoding does.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs parseQuery(std::string_view rawQuery);

// The first value given for `name`, or nullopt when the name does not occur.
std::optional<std::string> firstValue(const QueryPairs& pairs, std::string_view name);

// Lexical path cleaning: repeated "/" collapsed, "." and ".." resolved, "." for empty.
std::string cleanPath(std::string_view path);

// Escapes a path for a URL (letters, digits, "-._~" and "$&+,/:;=@" stay).
std::string escapePath(std::string_view path);

}  // namespace cg::http
