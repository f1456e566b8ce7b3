#include "json/json_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/key_folding.hpp"

namespace {

using cg::json::DynamicValue;
namespace json = cg::json;

struct SyntaxCase {
    std::string text;
    std::string error;  // empty: valid
};

class Syntax : public testing::TestWithParam<SyntaxCase> {};

// The error text is compared in full, so the wording of each message is part of what is tested.
TEST_P(Syntax, AcceptsExactlyOneValueOrNamesTheFault) {
    const auto& c = GetParam();
    const auto parsed = json::parse(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    } else {
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

// Reported when the text stops while more input could still have completed it, as with "tru",
// "1e+" or nothing at all.
const std::string kEnd = "unexpected end of JSON input";

INSTANTIATE_TEST_SUITE_P(
    Json, Syntax,
    testing::Values(
        SyntaxCase{" {\"a\" : [1, -0.5e+3, 2E-2, true, false, null, \"x\"], \"b\":{}} \r\n\t", ""}, SyntaxCase{"0", ""},
        SyntaxCase{"-0", ""}, SyntaxCase{"[]", ""}, SyntaxCase{"\"\"", ""},
        // Lone surrogate escapes and invalid UTF-8 are a matter of decoding, not syntax.
        SyntaxCase{"\"\\ud800\"", ""}, SyntaxCase{"\"\x7f\xff\xc0\"", ""}, SyntaxCase{"", kEnd},
        SyntaxCase{"   ", kEnd}, SyntaxCase{"{", kEnd}, SyntaxCase{"{\"a\"", kEnd}, SyntaxCase{"{\"a\":", kEnd},
        SyntaxCase{"[1,", kEnd}, SyntaxCase{"\"abc", kEnd}, SyntaxCase{"\"\\u12", kEnd}, SyntaxCase{"1.", kEnd},
        SyntaxCase{"1e+", kEnd}, SyntaxCase{"-", kEnd}, SyntaxCase{"tru", kEnd},
        SyntaxCase{"[1,]", "invalid character ']' where a value should start"},
        SyntaxCase{"+1", "invalid character '+' where a value should start"},
        SyntaxCase{"NaN", "invalid character 'N' where a value should start"},
        SyntaxCase{"\xef\xbb\xbf{}", "invalid character '\\xef' where a value should start"},
        SyntaxCase{"[1 2]", "invalid character '2' after an array element (expected ',' or ']')"},
        SyntaxCase{"{\"a\":1,}", "invalid character '}' where an object key should start"},
        SyntaxCase{"{'a':1}", "invalid character '\\'' where an object key should start"},
        SyntaxCase{"{\"a\" 1}", "invalid character '1' after an object key (expected ':')"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "invalid character '\"' after an object member (expected ',' or '}')"},
        SyntaxCase{"01", "invalid character '1' after the top-level value"},
        SyntaxCase{"{} {}", "invalid character '{' after the top-level value"},
        SyntaxCase{"1.x", "invalid character 'x' after the decimal point of a number"},
        SyntaxCase{"-x", "invalid character 'x' in a number"},
        SyntaxCase{"1ex", "invalid character 'x' in the exponent of a number"},
        SyntaxCase{"trux", "invalid character 'x' in the literal true (expected 'e')"},
        SyntaxCase{"nulL", "invalid character 'L' in the literal null (expected 'l')"},
        SyntaxCase{"\"a\\x\"", "invalid character 'x' in a string escape"},
        SyntaxCase{"\"\\u12g4\"", "invalid character 'g' in a \\u escape (expected a hexadecimal digit)"},
        SyntaxCase{"\"tab\there\"", "invalid character '\\x09' in a string (control characters must be escaped)"},
        SyntaxCase{"{\"a\nb\":1}", "invalid character '\\x0a' in an object key (control characters must be escaped)"}));

TEST(JsonDepth, TenThousandLevelsPassAndDeeperNestingFailsWithoutRecursion) {
    // Gives depth openers followed by as many closers, so 10000 makes a valid text of 20000
    // characters and 10001 differs only in being one level too deep.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(10000)).ok());
    const auto tooDeep = json::parse(nested(10001));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_EQ(tooDeep.error(), "JSON nesting deeper than 10000 levels");
    // A megabyte of openers must be refused, not overflow a stack.
    EXPECT_FALSE(json::parse(std::string(1 << 20, '[')).ok());
}

struct StringCase {
    std::string literal;
    std::string decoded;
};

class StringDecoding : public testing::TestWithParam<StringCase> {};

TEST_P(StringDecoding, DecodesEscapesAndReplacesWhatIsNotUnicode) {
    const auto parsed = json::parse(GetParam().literal);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->text(), GetParam().decoded);
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(Json, StringDecoding,
                         testing::Values(StringCase{R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
                                         StringCase{R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
                                         StringCase{R"("\u0000")", std::string(1, '\0')},
                                         StringCase{R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a proper pair
                                         StringCase{R"("\ud800")", kFffd},                     // lone high
                                         StringCase{R"("\udc00\ud800")", kFffd + kFffd},       // low before high
                                         StringCase{R"("\ud800\u0041")", kFffd + "A"},         // high, then no low
                                         StringCase{R"("\ud800\ud800\udc00")",
                                                    kFffd + "\xf0\x90\x80\x80"},  // second high pairs
                                         StringCase{R"("\ud800x")", kFffd + "x"}, StringCase{"\"\xff\"", kFffd},
                                         StringCase{"\"\xe2\x82\"", kFffd + kFffd},  // truncated sequence: one per byte
                                         StringCase{"\"\xc0\xaf\"", kFffd + kFffd},  // overlong
                                         StringCase{"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},  // encoded surrogate
                                         StringCase{"\"caf\xc3\xa9\x7f\"", "caf\xc3\xa9\x7f"}));

struct NumberCase {
    std::string literal;
    // Empty when the literal must be refused, either as overflow or because it is not a JSON
    // number.
    std::optional<double> value;
};

class NumberParsing : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberParsing, ReadsTheNearestDoubleOrRefusesOverflow) {
    const auto n = json::parseNumber(GetParam().literal);
    ASSERT_EQ(n.has_value(), GetParam().value.has_value()) << GetParam().literal;
    if (n) {
        // Exact comparison is intended: the parser has to return the nearest double, and a
        // tolerance would hide an error in the last bit.
        EXPECT_EQ(*n, *GetParam().value) << GetParam().literal;
        // -0.0 == 0.0 is true, so the sign of a zero needs its own check.
        EXPECT_EQ(std::signbit(*n), std::signbit(*GetParam().value)) << GetParam().literal;
    }
}

INSTANTIATE_TEST_SUITE_P(Json, NumberParsing,
                         testing::Values(NumberCase{"0.1", 0.1}, NumberCase{"-0", -0.0}, NumberCase{"1E5", 1e5},
                                         NumberCase{"9007199254740993", 9007199254740992.0},  // halfway: to even
                                         NumberCase{"0.1000000000000000055511151231257827021181583404541015625", 0.1},
                                         NumberCase{"4.9e-324", 4.9406564584124654e-324}, NumberCase{"1e-400", 0.0},
                                         NumberCase{"-1e-400", -0.0},
                                         NumberCase{"1.7976931348623157e308", 1.7976931348623157e308},
                                         NumberCase{"1e400", std::nullopt}, NumberCase{"-1e400", std::nullopt},
                                         NumberCase{"1.8e308", std::nullopt}, NumberCase{"01", std::nullopt},
                                         NumberCase{" 1", std::nullopt}, NumberCase{"1.", std::nullopt},
                                         NumberCase{"+1", std::nullopt}, NumberCase{"", std::nullopt},
                                         NumberCase{"0x10", std::nullopt}, NumberCase{"inf", std::nullopt}));

TEST(JsonFold, MatchesAsciiCaseAndTheTwoLettersThatFoldOntoAscii) {
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"nodePort", "NODEPORT", true},
        {"nodePort", "nodeport", true},
        {"vncProxyTicket",
         "VNCPROXYTIC\xe2\x84\xaa"
         "ET",
         true},  // U+212A KELVIN SIGN
        {"nodeUser",
         "nodeU\xc5\xbf"
         "er",
         true},  // U+017F LONG S
        {"nodeName", "nodeNam\xc3\xa9", false},
        {"vmId",
         "vm\xc4\xb0"
         "d",
         false},  // U+0130 capital I with dot: no simple fold to i
        {"vmId",
         "vm\xc4\xb1"
         "d",
         false},  // U+0131 dotless i
        {"node_url", "nodeurl", false},
        {"a1", "A1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(cg::foldKey(c.a) == cg::foldKey(c.b), c.same) << c.a << " vs " << c.b;
}

TEST(JsonValue, CompactDropsOnlyInsignificantWhiteSpace) {
    const auto parsed = json::parse(" [ 1 , { \"a b\" : \"x\\n y\" } , [ ] , \"\xff\" ] ");
    ASSERT_TRUE(parsed.ok());
    // Blanks and escapes inside strings stay as written, but an invalid byte is replaced, so the
    // compact text is valid UTF-8 even where the input was not.
    EXPECT_EQ(parsed->compact(), "[1,{\"a b\":\"x\\n y\"},[],\"" + kFffd + "\"]");
}

TEST(JsonValue, MembersAndElementsKeepTextOrderAndSkipNestedValues) {
    const auto parsed = json::parse(R"({ "a" : [1,{"x":"}"}], "b\u0041":"v" , "a":null })");
    ASSERT_TRUE(parsed.ok());
    const auto members = parsed->members();
    // Both members named "a" are listed; duplicates are not merged at this level.
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].key, "a");
    // raw() gives the piece of the source text unchanged, while keys and text() are decoded.
    EXPECT_EQ(members[0].value.raw(), R"([1,{"x":"}"}])");
    EXPECT_EQ(members[1].key, "bA");
    EXPECT_EQ(members[1].value.text(), "v");
    EXPECT_TRUE(members[2].value.isNull());
    const auto elements = members[0].value.elements();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0].number(), 1.0);
    EXPECT_EQ(elements[1].kind(), json::Kind::Object);
}

TEST(JsonWriter, StringsAreEscapedHtmlSafe) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"\\\b\f\n\r\t\x01\x1f\x7f", R"("\\\b\f\n\r\t\u0001\u001f)"
                                     "\x7f\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"a\xffz\xe2\x82", R"("a\ufffdz\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::appendString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(JsonWriter, NumbersUseTheShortestJsonForm) {
    struct Case {
        double in;
        std::string out;
    } cases[] = {{100, "100"},    {12.5, "12.5"},     {1e20, "100000000000000000000"},
                 {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"},
                 {-0.0, "-0"},    {0.1, "0.1"},       {INFINITY, "null"},
                 {NAN, "null"}};
    for (const auto& c : cases) {
        std::string out;
        json::appendNumber(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// A record shaped like a Proxmox answer, to show nested binding.
struct Inner {
    std::string Ticket;
    std::string Cert;
    // Takes whatever type the text holds: the tests store the number 5900 and the string "1" in
    // it.
    DynamicValue Port;
};
struct Answer {
    Inner Data;
    std::string Note;
};

// Holds the field tables that tie JSON keys to record members. Tests that need other rules build
// their own table.
class Binding : public testing::Test {
protected:
    // Must be declared before answerFields, whose initializer uses it, since members are
    // initialized in the order of declaration.
    const json::Fields<Inner> innerFields = json::Fields<Inner>("Inner")
                                                .text("ticket", &Inner::Ticket)
                                                .text("cert", &Inner::Cert)
                                                .dynamic("port", &Inner::Port);
    const json::Fields<Answer> answerFields =
        json::Fields<Answer>("Answer").record("data", &Answer::Data, innerFields).text("note", &Answer::Note);
};

TEST_F(Binding, FillsNestedRecordsByExactThenFoldedKeys) {
    // "DATA" and "Ticket" match only after folding, and the unknown key "other" is passed over
    // together with its nested value.
    const auto a = answerFields.decode(R"({"DATA":{"Ticket":"t","port":5900,"other":[{"x":1}]},"note":"n"})");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->Data.Ticket, "t");
    EXPECT_EQ(a->Data.Port, DynamicValue::number(5900));
    EXPECT_EQ(a->Note, "n");
}

TEST_F(Binding, NullLeavesValuesAndASecondObjectMergesIntoTheFirst) {
    // The null neither clears the record nor counts as a mismatch, and the third object sets only
    // the cert. The ticket and port from the first therefore remain.
    const auto a = answerFields.decode(R"({"data":{"ticket":"a","port":"1"},"data":null,"data":{"cert":"c"}})");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->Data.Ticket, "a");
    EXPECT_EQ(a->Data.Cert, "c");
    EXPECT_EQ(a->Data.Port, DynamicValue::text("1"));
}

TEST_F(Binding, ReportsTheFirstMismatchWithItsPathAfterReadingEverything) {
    // Of several mismatches the earliest in the text is reported: in the first row the ticket, not
    // the cert. The path starts with the record's name and adds the JSON keys, as in
    // Answer.data.ticket. In the fourth row the number out of range lies inside an array, and the
    // path names the field that holds the array.
    struct Case {
        std::string text, error;
    } cases[] = {
        {R"({"data":{"ticket":5,"cert":true}})", "JSON number cannot be stored in string field Answer.data.ticket"},
        {R"({"data":"x"})", "JSON string cannot be stored in Inner field Answer.data"},
        {R"({"note":[],"data":{"port":1e999}})", "JSON array cannot be stored in string field Answer.note"},
        {R"({"data":{"port":[1,1e999]}})", "JSON number 1e999 is beyond the double range (field Answer.data.port)"},
        {R"([{"data":{}}])", "JSON array cannot be decoded into record Answer"},
        // The whole text is checked before anything is stored: syntax wins.
        {R"({"data":{"ticket":5}} x)", "invalid character 'x' after the top-level value"},
    };
    for (const auto& c : cases) {
        const auto a = answerFields.decode(c.text);
        ASSERT_FALSE(a.ok()) << c.text;
        EXPECT_EQ(a.error(), c.error) << c.text;
    }
}

TEST_F(Binding, ExactNameBeatsFoldedAndTheFirstFieldWinsAmongFoldedOnes) {
    struct Twin {
        std::string lower, upper;
    };
    const auto fields = json::Fields<Twin>("Twin").text("ab", &Twin::lower).text("AB", &Twin::upper);
    // "AB" would also fold onto the field "ab", which was declared first, but the exact name is
    // tried before that.
    auto t = fields.decode(R"({"AB":"exact-upper","ab":"exact-lower"})");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->lower, "exact-lower");
    EXPECT_EQ(t->upper, "exact-upper");
    // "Ab" matches neither name exactly, so it goes to the field declared first, and the other
    // stays empty.
    t = fields.decode(R"({"Ab":"folded"})");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->lower, "folded");
    EXPECT_EQ(t->upper, "");
}

TEST_F(Binding, ACustomFailureEndsDecodingAndWinsOverAnEarlierMismatch) {
    auto fields = json::Fields<Inner>("Inner")
                      .text("ticket", &Inner::Ticket)
                      .custom("cert", [](Inner&, const json::Value& v, json::Decoding& d) {
                          if (v.kind() != json::Kind::String) d.fail("cert must be a string");
                      });
    const auto r = fields.decode(R"({"ticket":1,"cert":2,"ticket":"late"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cert must be a string");
}

}  // namespace
