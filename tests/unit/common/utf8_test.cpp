// UTF-8 well-formedness as the WebSocket close reasons and the JSON reader need it.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cg {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"gr\xc3\xbc\xc3\x9f", true},  // two-byte forms
        {"\xe2\x82\xac", true},        // euro sign
        {"\xf0\x9f\x98\x80", true},    // four bytes
        {"\xef\xbf\xbd", true},        // U+FFFD itself
        {"\xff", false},               // never valid
        {"\xc3", false},               // cut short
        {"\xc0\xaf", false},           // overlong
        {"\xe0\x80\xaf", false},       // overlong
        {"\xed\xa0\x80", false},       // surrogate
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"ok\x80", false},             // lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace cg
