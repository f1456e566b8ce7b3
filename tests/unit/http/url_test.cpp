#include "http/url.hpp"

#include <gtest/gtest.h>

namespace {

using namespace cg::http;

TEST(CleanPath, CanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},       {"/", "/"},           {"//ready//", "/ready"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
        {"/../a", "/a"}, {"a/../..", ".."},    {"abc//def", "abc/def"}, {"/a/b/..", "/a"},  {"/.", "/"},
        {"..", ".."},    {"a/b/../../c", "c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

TEST(UnescapePath, DecodesPercentEscapesOnly) {
    EXPECT_EQ(unescapePath("/a%20b+c"), "/a b+c");
    EXPECT_EQ(unescapePath("/%2Fx%2f"), "//x/");
    EXPECT_EQ(unescapePath("/%41%4a%4A"), "/AJJ");
    for (const char* bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) EXPECT_FALSE(unescapePath(bad)) << bad;
}

TEST(ParseQuery, FormDecodingFirstValueWins) {
    // The last pair has an empty name and is kept, so it can be looked up as "".
    const auto q = parseQuery("key=a+b&key=second&enc=%2B&empty=&bare&bad=%zz&semi=1;x&=v");
    EXPECT_EQ(firstValue(q, "key"), "a b");
    EXPECT_EQ(firstValue(q, "enc"), "+");
    EXPECT_EQ(firstValue(q, "empty"), "");
    EXPECT_EQ(firstValue(q, "bare"), "");
    EXPECT_FALSE(firstValue(q, "bad"));   // a pair that cannot be decoded is left out
    EXPECT_FALSE(firstValue(q, "semi"));  // so is one holding a semicolon
    EXPECT_EQ(firstValue(q, ""), "v");
    EXPECT_FALSE(firstValue(q, "missing"));
    EXPECT_TRUE(parseQuery("").empty());
    EXPECT_TRUE(parseQuery("&&&").empty());
}

TEST(EscapePath, KeepsPathCharacters) {
    EXPECT_EQ(escapePath("/ready/a b?#%"), "/ready/a%20b%3F%23%25");
    EXPECT_EQ(escapePath("/-._~$&+,/:;=@"), "/-._~$&+,/:;=@");
}

}  // namespace
