#include "json/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = cg::json;

const std::string kFffd = "\xef\xbf\xbd";

// Inside the grammar the reader's tests cover decoding; these are the rules for
// text that is not JSON, which the password mask meets.
TEST(JsonText, DecodesTextThatIsNotJsonWithoutReadingPastIt) {
    struct Case {
        std::string literal, decoded;
    };
    const Case cases[] = {
        {R"("a\xb")", "axb"},                // an unknown escape stands for its letter
        {R"("a\u12")", "a" + kFffd + "12"},  // a \u without four hexadecimal digits
        {R"("a\u12g4")", "a" + kFffd + "12g4"},
        {R"("\ud83d\u12")", kFffd + kFffd + "12"},  // a high surrogate before a broken escape
        {R"("open)", "open"},                       // not closed: to the end
        {"\"end\\", "end"},                         // a backslash that ends the text
        {"\"", ""},
        {R"("a"b")", "a"},  // the first unescaped quote closes it
    };
    for (const auto& c : cases) EXPECT_EQ(json::decodeString(c.literal), c.decoded) << c.literal;
}

TEST(JsonText, StringsAndValuesEndAtTheirEndOrTheText) {
    const std::string text = R"({"k" : "a\"}", "v": [1, {"b": "]"}] , "n": -1e3 })";
    const auto key = text.find("\"k\"");
    EXPECT_EQ(json::stringEnd(text, key), key + 3);
    const auto str = text.find("\"a");
    EXPECT_EQ(text.substr(str, json::stringEnd(text, str) - str), R"("a\"}")");
    EXPECT_EQ(json::valueEnd(text, str), json::stringEnd(text, str));  // a string takes no white space
    const auto array = text.find('[');
    EXPECT_EQ(text.substr(array, json::valueEnd(text, array) - array), R"([1, {"b": "]"}] )");
    const auto number = text.find("-1e3");
    EXPECT_EQ(text.substr(number, json::valueEnd(text, number) - number), "-1e3 ");
    EXPECT_EQ(json::stringEnd(R"("open\")", 0), 7u);
    EXPECT_EQ(json::valueEnd(R"([1, "]" )", 0), 8u);
    EXPECT_EQ(json::valueEnd("x", 1), 1u);
}

}  // namespace
