#include "json/json_string.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(JsonText, HtmlSafeEscapes) {
    // 0x7f passes through raw, whereas U+2028 and U+2029 are escaped although they are valid
    // UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [in, out] : cases) {
        std::string s;
        cg::json::appendJsonString(s, in);
        EXPECT_EQ(s, out);
    }
}

}  // namespace
