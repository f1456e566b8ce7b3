/*
 * Checks parseEnvFile() on text alone, without files and without the process environment. One
 * large table pairs an input with the variables it must give, or with nullopt when the text must
 * be refused, and a single test walks through it. parsed() reduces a result to an optional for
 * that comparison, so the table judges values and acceptance but not messages. Two further tests
 * cover the rest: the wording and line number of a failure, and the limit on how many bytes
 * references may copy.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/env_file.hpp"

using namespace std::string_literals;
using cg::settings::EnvFileVariables;
using cg::settings::parseEnvFile;

namespace {

// One row of the table. When adding rows, mind hex escapes: C++ reads as many hex digits as
// follow, so a byte before a letter from A to F needs a split literal. "\x85" "A=1" is the byte
// 0x85 and then A=1, while "\x85A=1" would ask for the single value 0x85A, which does not fit a
// char.
struct Case {
    const char* what;
    // A std::string rather than a pointer, so that a row can carry NUL bytes: "K=a\0b"s has five
    // bytes, whereas the same literal without the s suffix would end after K=a.
    std::string text;
    // An empty map is a different answer from nullopt: a text of nothing but comments is well
    // formed and gives an empty map, while K='abc is refused.
    std::optional<EnvFileVariables> expected;  // nullopt: the whole file is malformed
};

const std::optional<EnvFileVariables> kMalformed = std::nullopt;

// The variables of a well-formed text; nullopt for a malformed one.
std::optional<EnvFileVariables> parsed(std::string_view text) {
    // The error text is dropped here; MalformedTextSaysWhereAndWhy is the test that looks at it.
    auto result = parseEnvFile(text);
    if (!result) return std::nullopt;
    // The result is local and not used again, so its variables can be moved out.
    return std::move(result).value();
}

// Bytes vs characters: white space and blanks around names and values are
// UTF-8 characters (U+0085 = C2 85, U+00A0 = C2 A0; a stray 0x85 or 0xA0 byte is
// neither); inside a name each byte counts alone as Latin-1 (0x85 and 0xA0 are
// blanks there).
const std::vector<Case> kCases = {
    // Layout, comments, white space.
    {"empty text", "", EnvFileVariables{}},
    {"only white space and comments", " \n\t# A=1\n   # B=2\n\n", EnvFileVariables{}},
    {"comment as last line without line end", "A=1\n# last", EnvFileVariables{{"A", "1"}}},
    {"Unicode white space between statements", "\xE3\x80\x80\xE2\x80\xA8\xC2\x85\xC2\xA0\vA=1\xE2\x80\x83\nB=2",
     EnvFileVariables{{"A", "1\xE2\x80\x83"}, {"B", "2"}}},
    {"stray 0x85 byte starts a name, where it is a blank",
     "\x85"
     "A=1",
     EnvFileVariables{{"\x85"
                       "A",
                       "1"}}},
    {"statement after a quoted value's comment", "A=\"x\" # note\nB=2", EnvFileVariables{{"A", "x"}, {"B", "2"}}},
    {"comment glued to a quoted value", "A=\"x\"#note\nB=2", EnvFileVariables{{"A", "x"}, {"B", "2"}}},
    {"a name written twice keeps the last value", "A=1\nA=2", EnvFileVariables{{"A", "2"}}},

    // Names.
    {"export prefix", "export TLS_CERT=/etc/ssl/server.pem", EnvFileVariables{{"TLS_CERT", "/etc/ssl/server.pem"}}},
    {"export glued to the name", "exportTLS_CERT=x", EnvFileVariables{{"exportTLS_CERT", "x"}}},
    {"export with several blanks", "export \t A=1", EnvFileVariables{{"A", "1"}}},
    {"export followed by U+00A0",
     "export\xC2\xA0"
     "A=1",
     EnvFileVariables{{"A", "1"}}},
    {"export followed by a stray 0xA0 byte stays in the name",
     "export\xA0"
     "A=1",
     EnvFileVariables{{"export\xA0"
                       "A",
                       "1"}}},
    {"export as a name", "export=1", EnvFileVariables{{"export", "1"}}},
    {"export then separator: empty name", "export =1", EnvFileVariables{{"", "1"}}},
    {"export with nothing after its blanks", "A=1\nexport  ", kMalformed},
    {"export then a line feed", "export \nA=1", kMalformed},
    {"colon separator", "PROMETHEUS_AUTH_USERNAME: scraper", EnvFileVariables{{"PROMETHEUS_AUTH_USERNAME", "scraper"}}},
    {"first separator ends the name", "A=b=c:d\nB:e=f", EnvFileVariables{{"A", "b=c:d"}, {"B", "e=f"}}},
    {"letters, digits, dots, underscores", "a.b_C9=1\n9=2", EnvFileVariables{{"a.b_C9", "1"}, {"9", "2"}}},
    {"blanks inside a name stay, at its end go", "MY VAR \t=1", EnvFileVariables{{"MY VAR", "1"}}},
    {"lone carriage return inside a name", "A\rB=1", EnvFileVariables{{"A\rB", "1"}}},
    {"Latin-1 letters and numbers: à (C3 A0) µ ²", "\xC3\xA0\xB5\xB2=1", EnvFileVariables{{"\xC3\xA0\xB5\xB2", "1"}}},
    {"é (C3 A9) is refused: 0xA9 is ©", "CAF\xC3\xA9=1", kMalformed},
    {"× is no letter",
     "A\xD7"
     "B=1",
     kMalformed},
    {"0x85 byte inside a name is a blank",
     "A\x85"
     "B=1",
     EnvFileVariables{{"A\x85"
                       "B",
                       "1"}}},
    {"U+0085 at the end of a name is trimmed", "A\xC2\x85=1", EnvFileVariables{{"A", "1"}}},
    {"stray 0xA0 byte at the end of a name is kept", "A\xA0=1", EnvFileVariables{{"A\xA0", "1"}}},
    {"hyphen in a name", "A=1\nA-B=2", kMalformed},
    {"quote in a name", "\"A\"=1", kMalformed},
    {"# inside a name", "A#B=1", kMalformed},
    {"NUL in a name", "A\0B=1"s, kMalformed},
    {"a name alone on a line", "NAME\nA=1", kMalformed},
    {"a name alone, line ended by CR LF", "NAME\r\nA=1", kMalformed},
    {"last line without separator: empty name", "A=1\nLAST", EnvFileVariables{{"A", "1"}, {"", "LAST"}}},
    {"last line of words without separator", "LAST WORD  ", EnvFileVariables{{"", "LAST WORD"}}},
    {"separator first: empty name", "=1", EnvFileVariables{{"", "1"}}},

    // Unquoted values.
    {"comment after a blank", "KEY=abc # comment", EnvFileVariables{{"KEY", "abc"}}},
    {"# without blank before it", "KEY=abc#def", EnvFileVariables{{"KEY", "abc#def"}}},
    {"the last # after a blank starts the comment", "KEY=a # b # c", EnvFileVariables{{"KEY", "a # b"}}},
    {"# at the start of a value", "KEY= # x", EnvFileVariables{{"KEY", "# x"}}},
    {"tab before #", "KEY=a\t#c", EnvFileVariables{{"KEY", "a"}}},
    {"U+00A0 before #", "KEY=a\xC2\xA0#c", EnvFileVariables{{"KEY", "a"}}},
    {"stray 0xA0 before # is no blank and becomes U+FFFD", "KEY=a\xA0#c", EnvFileVariables{{"KEY", "a\xEF\xBF\xBD#c"}}},
    {"blanks trimmed at both ends", "KEY=\xC2\xA0 a  b \t\v", EnvFileVariables{{"KEY", "a  b"}}},
    {"empty values", "A=\nB=   \nC=", EnvFileVariables{{"A", ""}, {"B", ""}, {"C", ""}}},
    {"invalid UTF-8: each bad byte becomes U+FFFD", "K=\xE2\x80x\xFF\xC0\xAF",
     EnvFileVariables{{"K", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    {"valid UTF-8 unchanged",
     "K=Gr\xC3\xB6\xC3\x9F"
     "e \xE2\x9C\x93 \xF0\x9F\x98\x80",
     EnvFileVariables{{"K",
                       "Gr\xC3\xB6\xC3\x9F"
                       "e \xE2\x9C\x93 \xF0\x9F\x98\x80"}}},
    {"a lone carriage return ends the value", "A=1\rB=2", EnvFileVariables{{"A", "1"}, {"B", "2"}}},
    {"backslashes are literal", "K=a\\nb\\", EnvFileVariables{{"K", "a\\nb\\"}}},
    {"quotes later in the value are literal", "K=a \"b\" 'c'", EnvFileVariables{{"K", "a \"b\" 'c'"}}},
    {"NUL is kept", "K=a\0b"s, EnvFileVariables{{"K", "a\0b"s}}},

    // Double quotes.
    {"backslash-n and backslash-r", "K=\"a\\nb\\rc\"", EnvFileVariables{{"K", "a\nb\rc"}}},
    {"other backslash pairs lose the backslash", "K=\"\\t\\a\\\\b\"", EnvFileVariables{{"K", "ta\\b"}}},
    {"escaped quote inside", "K=\"say \\\"hi\\\" now\"", EnvFileVariables{{"K", "say \"hi\" now"}}},
    {"quotes at the ends of the content are dropped", "K=\"x\\\"\"", EnvFileVariables{{"K", "x\\"}}},
    {"backslash before a line feed", "K=\"a\\\nb\"", EnvFileVariables{{"K", "a\nb"}}},
    {"several lines", "K=\"one\ntwo\"\nB=2", EnvFileVariables{{"K", "one\ntwo"}, {"B", "2"}}},
    {"blanks and comment outside the quotes", "K=  \" a b \"  # c", EnvFileVariables{{"K", " a b "}}},
    {"empty quotes", "A=\"\"\nB=''", EnvFileVariables{{"A", ""}, {"B", ""}}},
    {"two statements on one line", "A=\"x\" B=2", EnvFileVariables{{"A", "x"}, {"B", "2"}}},
    {"a bare word after a quoted value", "A=\"x\" junk\nB=1", kMalformed},
    {"doubled quote is no escape", "K=\"a\"\"b\"", kMalformed},
    {"bytes kept as they are", "K=\"\xFF\xC2\"", EnvFileVariables{{"K", "\xFF\xC2"}}},
    {"unterminated double quote", "A=1\nK=\"abc\nB=2", kMalformed},
    {"quote escaped up to the end", "K=\"abc\\\"", kMalformed},

    // Single quotes.
    {"literal backslash-n", "K='a\\nb'", EnvFileVariables{{"K", "a\\nb"}}},
    {"backslash before the quote keeps the value open", "K='a\\'b'", EnvFileVariables{{"K", "a\\'b"}}},
    {"several lines, bytes kept", "K='one\ntwo \xFF'", EnvFileVariables{{"K", "one\ntwo \xFF"}}},
    {"unterminated single quote", "K='abc", kMalformed},

    // References to earlier statements of the file.
    {"braces", "A=1\nB=${A}2", EnvFileVariables{{"A", "1"}, {"B", "12"}}},
    {"braces inside double quotes", "A=1\nB=\"${A}2\"", EnvFileVariables{{"A", "1"}, {"B", "12"}}},
    {"plain reference", "A=1\nB=$A", EnvFileVariables{{"A", "1"}, {"B", "1"}}},
    {"unknown name gives the empty text", "B=x$Ay", EnvFileVariables{{"B", "xy"}}},
    {"none inside single quotes", "A=1\nB='$A'", EnvFileVariables{{"A", "1"}, {"B", "$A"}}},
    {"backslash makes a literal dollar", "A=1\nB=\\$A", EnvFileVariables{{"A", "1"}, {"B", "$A"}}},
    {"backslash-dollar inside double quotes", "A=1\nB=\"\\$A\"", EnvFileVariables{{"A", "1"}, {"B", "$A"}}},
    {"escaped backslash before dollar inside double quotes", "A=1\nB=\"\\\\$A\"",
     EnvFileVariables{{"A", "1"}, {"B", "$A"}}},
    {"parenthesis drops the dollar", "A=1\nB=$(A) $({A}", EnvFileVariables{{"A", "1"}, {"B", "(A) ({A}"}}},
    {"dollar without a name stays", "B=$ ${} $x $-", EnvFileVariables{{"B", "$ ${} $x $-"}}},
    {"unbalanced braces are taken", "A=1\nB=${A.$A}.", EnvFileVariables{{"A", "1"}, {"B", "1.1."}}},
    {"the name is the longest run of A-Z 0-9 _", "A=1\nB=$Ab $AB", EnvFileVariables{{"A", "1"}, {"B", "1b "}}},
    {"lowercase names are not references", "a=1\nB=$a", EnvFileVariables{{"a", "1"}, {"B", "$a"}}},
    {"double dollar", "A=1\nB=$$A", EnvFileVariables{{"A", "1"}, {"B", "$1"}}},
    {"digits and underscores in names", "A_1=v\nB=${A_1}", EnvFileVariables{{"A_1", "v"}, {"B", "v"}}},
    {"value at that point of the file", "B=$A\nA=1\nA=2\nC=$A", EnvFileVariables{{"A", "2"}, {"B", ""}, {"C", "2"}}},
    {"self reference", "A=x\nA=$A$A", EnvFileVariables{{"A", "xx"}}},
    {"a substituted value is not expanded again", "A=\\$B\nB=2\nC=$A",
     EnvFileVariables{{"A", "$B"}, {"B", "2"}, {"C", "$B"}}},
    {"reference inside a comment is not expanded", "A=1\nB=x # $A", EnvFileVariables{{"A", "1"}, {"B", "x"}}},

    // Line ends.
    {"CR LF behaves like LF", "A=1\r\nB=\"x\r\ny\"\r\n# c\r\nC=3 # d\r\n",
     EnvFileVariables{{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
    {"CR CR LF folds once", "A=1\r\r\nB=2", EnvFileVariables{{"A", "1"}, {"B", "2"}}},
};

// Some rows are easier to follow step by step. K="x\"" has the content x, backslash, quote; the
// quote at its end is dropped and the backslash stays. B="\\$A" first turns the backslash pair
// into one backslash, which then makes the dollar literal, so the result is $A and not the value
// of A. With A=1, ${A.$A}. reads as ${A, a dot, $A} and a dot, giving 1.1. because neither brace
// needs its partner. In the invalid UTF-8 row, five bad bytes give five replacement characters,
// also for the cut-off pair E2 80.
TEST(EnvFileParse, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // EXPECT lets the loop go on after a failing row, and the trace above says which row it
        // was.
        EXPECT_EQ(parsed(c.text), c.expected);
    }
}

// An operator is told where the first bad statement begins and what is wrong
// with it; the line counts from 1, CR LF is one line end, and a statement
// that runs over several lines is placed where it started.
TEST(EnvFileParse, MalformedTextSaysWhereAndWhy) {
    const struct {
        std::string text;
        std::string failure;
    } cases[] = {
        {"A=1\nBAD-NAME=1\n", "line 2: \"-\" is not allowed in a name"},
        {"A=1\r\n\r\nK=\"abc\nB=2\nC=3", "line 3: unclosed double quote"},
        {"# c\nK='abc", "line 2: unclosed single quote"},
        {"NAME\nA=1", "line 1: a name with no \"=\" after it"},
        {"A=\"x\" junk\nB=1", "line 1: a name with no \"=\" after it"},
        {"A=\"one\ntwo\"\nCAF\xC3\xA9=1", "line 3: byte 0xA9 is not allowed in a name"},
        {"A=1\nexport  ", "line 2: \"export\" with no name after it"},
        {"A=1\nB=2\nA\0B=1"s, "line 3: byte 0x00 is not allowed in a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = parseEnvFile(c.text);
        // ASSERT, because error() is worth reading only once the text is known to be refused.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.failure);
    }
}

// References may copy values many times over; a short file must not be able
// to make the process allocate without bound before it starts.
TEST(EnvFileParse, ReferenceGrowthIsBounded) {
    std::string doubling = "A=0123456789abcdef\n";
    // Each added line doubles A. Without a limit, 64 of them would turn 16 bytes into 2^68.
    for (int i = 0; i < 64; ++i) doubling += "A=$A$A\n";
    const auto refused = parseEnvFile(doubling);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "line 17: its references copy more than 1 MiB");

    // Generous for real files: a large certificate referenced a few times.
    const std::string big(100'000, 'c');
    // A copies 100,000 bytes and B copies 200,000, together 300,000 of the 1,048,576 allowed.
    const auto vars = parseEnvFile("CERT=\"" + big + "\"\nA=$CERT\nB=${CERT}${CERT}\n");
    ASSERT_TRUE(vars.ok());
    EXPECT_EQ(vars->at("A"), big);
    EXPECT_EQ(vars->at("B"), big + big);

    // The allowance is counted in bytes copied from references, so plain text
    // of any size is unaffected.
    const std::string plain(cg::settings::kMaxReferencedBytes + 1, 'p');
    // One byte above the allowance but without a dollar sign, so nothing counts as copied from a
    // reference.
    const auto large = parseEnvFile("P=" + plain);
    ASSERT_TRUE(large.ok());
    // Comparing sizes keeps a failure from printing a megabyte of text.
    EXPECT_EQ(large->at("P").size(), plain.size());
}

}  // namespace
