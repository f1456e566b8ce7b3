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

struct ShownCase {
    std::string input;
    std::string shown;       // as the coloured form shows a message
    std::size_t characters;  // what its padding counts
};

class ShowingControls : public testing::TestWithParam<ShownCase> {};

TEST_P(ShowingControls, ControlsAreEscapedEverythingElseStays) {
    std::string out = "prefix";
    EXPECT_EQ(cg::log::appendControlsEscaped(out, GetParam().input), GetParam().characters);
    EXPECT_EQ(out, "prefix" + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Table, ShowingControls,
                         testing::Values(
                             // printable text, quotes, backslashes and blanks stay as they are
                             ShownCase{"", "", 0}, ShownCase{"GET /a b \"q\" \\", "GET /a b \"q\" \\", 14},
                             ShownCase{"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", 6},
                             // not printable but not a control: stays (only controls can drive a terminal)
                             ShownCase{"nb\xc2\xa0sp", "nb\xc2\xa0sp", 5},
                             // C0: a forged line, a retitled terminal, colours
                             ShownCase{"GET /a\nFORGED", "GET /a\\nFORGED", 14},
                             ShownCase{"\x1b]0;owned\x07", "\\x1b]0;owned\\a", 14},
                             ShownCase{"\x1b[31mred", "\\x1b[31mred", 11},
                             ShownCase{"\r\t\b\f\v", "\\r\\t\\b\\f\\v", 10},
                             ShownCase{std::string("nul\0", 4), "nul\\x00", 7},
                             // DEL and C1 (U+009B is CSI on its own)
                             ShownCase{"del\x7f", "del\\x7f", 7},
                             ShownCase{"ua \xc2\x9b"
                                       "31m",
                                       "ua \\u009b31m", 12},
                             ShownCase{"\xc2\x80\xc2\x9f", "\\u0080\\u009f", 12},
                             // invalid UTF-8 bytes, a lone 0x9b among them
                             ShownCase{"bad\x9b\xff", "bad\\x9b\\xff", 11}));

}  // namespace
