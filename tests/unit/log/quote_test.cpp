#include "log/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct QuoteCase {
    std::string input;
    std::string written;  // as a log line writes the value
};

class Quoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoting, ValueIsWrittenBareOrQuoted) {
    std::string out;
    cg::log::appendValue(out, GetParam().input);
    EXPECT_EQ(out, GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    testing::Values(
        // bare: empty, or only letters, digits and - . _ / @ ^ +
        QuoteCase{"", ""}, QuoteCase{"info", "info"}, QuoteCase{"/ready", "/ready"},
        QuoteCase{"curl/8.5.0", "curl/8.5.0"}, QuoteCase{"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
        QuoteCase{"203.0.113.7", "203.0.113.7"},
        // quoted: blanks, colons, non-ASCII letters
        QuoteCase{"a b", "\"a b\""}, QuoteCase{"a:b", "\"a:b\""}, QuoteCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"::1", "\"::1\""},
        // escapes
        QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""}, QuoteCase{"back\\slash", "\"back\\\\slash\""},
        QuoteCase{"line\nbreak", "\"line\\nbreak\""}, QuoteCase{"\a\b\f\r\t\v", "\"\\a\\b\\f\\r\\t\\v\""},
        QuoteCase{std::string("nul\0x", 5), "\"nul\\x00x\""}, QuoteCase{"\x1b[0m", "\"\\x1b[0m\""},
        QuoteCase{"del\x7f", "\"del\\x7f\""},
        // invalid UTF-8 bytes each as \x, valid characters unchanged
        QuoteCase{"bad\xff\xfe", "\"bad\\xff\\xfe\""}, QuoteCase{"\xc3", "\"\\xc3\""},
        QuoteCase{"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is not valid UTF-8
        // characters that are not printable
        QuoteCase{"nb\xc2\xa0sp", "\"nb\\u00a0sp\""}, QuoteCase{"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},
        QuoteCase{"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        // printable non-ASCII stays, the replacement character included
        QuoteCase{"\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""}, QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}));

}  // namespace
