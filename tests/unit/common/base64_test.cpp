#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/tools.hpp"

namespace {

using cg::base64UrlDecode;
using cg::base64UrlEncode;

struct DecodeCase {
    std::string text;
    std::string bytes;  // when accepted
    int errorOffset;    // -1: accepted
    const char* why;
};

class Base64UrlDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64UrlDecode, AcceptsUnpaddedUrlAlphabetOrNamesTheOffendingOffset) {
    const auto& c = GetParam();
    const auto r = base64UrlDecode(c.text);
    if (c.errorOffset < 0) {
        ASSERT_TRUE(r.ok()) << c.why << ": " << r.error();
        EXPECT_EQ(r.value(), c.bytes) << c.why;
    } else {
        ASSERT_FALSE(r.ok()) << c.why;
        EXPECT_EQ(r.error(), "illegal base64 data at input byte " + std::to_string(c.errorOffset)) << c.why;
    }
}

// The offsets follow the decoder every token issuer's library family shares:
// it reads groups of four alphabet characters, skipping CR and LF inside a
// group. A character outside the alphabet is reported at its own index ("="
// included: without padding it is just another foreign character). When the
// text ends with a group holding a single character, the offset is the text's
// length minus one (the reader's position minus the one character it holds),
// which lands on a trailing line break when one follows that character.
INSTANTIATE_TEST_SUITE_P(
    Offsets, Base64UrlDecode,
    testing::Values(DecodeCase{"", "", -1, "empty text decodes to nothing"},
                    DecodeCase{"QQ", "A", -1, "two characters make one byte"},
                    DecodeCase{"QUI", "AB", -1, "three characters make two bytes"},
                    DecodeCase{"QUJD", "ABC", -1, "a full group"},
                    DecodeCase{"QR", "A", -1, "unused low bits of the last character are not checked"},
                    DecodeCase{"QUJD\r\nRA", "ABCD", -1, "CR and LF are skipped"},
                    DecodeCase{"\nQ\rU\nJ\rD\n", "ABC", -1, "line breaks anywhere"},
                    DecodeCase{"-_-_", "\xfb\xff\xbf", -1, "the URL alphabet's two extra characters"},
                    DecodeCase{"Q", "", 0, "a lone character: length 1 minus 1"},
                    DecodeCase{"QUJDR", "", 4, "a lone character after a full group: length 5 minus 1"},
                    DecodeCase{"QUJDR\n", "", 5, "a line break after the lone character shifts the offset onto it"},
                    DecodeCase{"QUJDR\r\n", "", 6, "two line breaks after it: length 7 minus 1"},
                    DecodeCase{"\nQ", "", 1, "a line break before the lone character is counted in the length"},
                    DecodeCase{"QQ==", "", 2, "padding is refused at the first '='"},
                    DecodeCase{"QUJD=", "", 4, "a single '=' after a full group"},
                    DecodeCase{"QQ=Q", "", 2, "'=' inside the text"},
                    DecodeCase{"QU+D", "", 2, "'+' belongs to the standard alphabet, not the URL one"},
                    DecodeCase{"QU/D", "", 2, "'/' belongs to the standard alphabet, not the URL one"},
                    DecodeCase{"QUJDQUJD QUJD", "", 8, "a blank is not skipped"},
                    DecodeCase{"QUJD\x80", "", 4, "a byte above ASCII"},
                    DecodeCase{"Q\n!", "", 2, "a foreign character is reported before the lone-character check"}));

TEST(Base64UrlEncode, MatchesPythonsUrlsafeEncodingWithoutPadding) {
    std::mt19937 rng(12345);
    std::string input;
    std::vector<std::string> samples;
    for (std::size_t len = 0; len < 40; ++len) {
        std::string bytes;
        for (std::size_t i = 0; i < len; ++i) bytes.push_back(static_cast<char>(rng() & 0xFF));
        samples.push_back(bytes);
        input += cg::test::toHex(bytes) + "\n";
    }
    const auto out = cg::test::runPython(
        "import sys, base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(base64.urlsafe_b64encode(bytes.fromhex(line)).decode().rstrip('='))\n",
        input);
    ASSERT_TRUE(out.has_value());
    const auto lines = cg::test::splitLines(*out);
    ASSERT_EQ(lines.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(base64UrlEncode(samples[i]), lines[i]) << i;
        const auto back = base64UrlDecode(lines[i]);
        ASSERT_TRUE(back.ok()) << lines[i];
        EXPECT_EQ(back.value(), samples[i]);
    }
}

// The standard alphabet, padded: Basic credentials and WebSocket keys.
TEST(Base64Encode, StandardAlphabetPadded) {
    EXPECT_EQ(cg::base64Encode("scraper:"), "c2NyYXBlcjo=");
    EXPECT_EQ(cg::base64Encode("u:p"), "dTpw");
    EXPECT_EQ(cg::base64Encode("ab"), "YWI=");
    EXPECT_EQ(cg::base64Encode(""), "");
}

}  // namespace
