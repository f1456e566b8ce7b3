#include <gtest/gtest.h>

#include <string>

#include "development/dev_routes.hpp"

namespace {

using cg::development::maskNodePassword;

struct MaskCase {
    std::string input;
    std::string expected;
};

class Mask : public testing::TestWithParam<MaskCase> {};

TEST_P(Mask, PasswordNeverShowsAndEverythingElseStaysByteForByte) {
    EXPECT_EQ(maskNodePassword(GetParam().input), GetParam().expected) << GetParam().input;
}

// Where the key sits: at the top, nested in objects and arrays, given twice.
INSTANTIATE_TEST_SUITE_P(
    Places, Mask,
    testing::Values(MaskCase{R"({"nodeUser":"root@pam","nodePassword":"s3cret","nodeName":"pve1"})",
                             R"({"nodeUser":"root@pam","nodePassword":"********","nodeName":"pve1"})"},
                    MaskCase{R"({"a":{"nodePassword":"x","b":1},"c":2})",
                             R"({"a":{"nodePassword":"********","b":1},"c":2})"},
                    MaskCase{R"({"a":{"nodePassword":1}})", R"({"a":{"nodePassword":"********"}})"},
                    MaskCase{R"([{"nodePassword":"x"},{"nodePassword":"y"}])",
                             R"([{"nodePassword":"********"},{"nodePassword":"********"}])"},
                    MaskCase{R"({"a":[[{"NodePassword":"x"}]],"nodePassword":"y"})",
                             R"({"a":[[{"NodePassword":"********"}]],"nodePassword":"********"})"},
                    MaskCase{R"({"nodePassword":"a","nodePassword":"b"})",
                             R"({"nodePassword":"********","nodePassword":"********"})"},
                    // the whole value goes, a password nested inside it included
                    MaskCase{R"({"nodePassword":{"nodePassword":"x"},"y":1})", R"({"nodePassword":"********","y":1})"},
                    // the key's text elsewhere: as a value, in an array, inside a value
                    MaskCase{R"({"other":"nodePassword","z":"nodePassword:x"})",
                             R"({"other":"nodePassword","z":"nodePassword:x"})"},
                    MaskCase{R"(["nodePassword","x"])", R"(["nodePassword","x"])"},
                    MaskCase{R"("nodePassword")", R"("nodePassword")"}, MaskCase{"{}", "{}"}, MaskCase{"", ""}));

// How the key is spelt: letter case, escapes, the letters that fold onto ASCII.
INSTANTIATE_TEST_SUITE_P(
    Keys, Mask,
    testing::Values(MaskCase{R"({"NODEPASSWORD":"a","nodepassword":"b"})",
                             R"({"NODEPASSWORD":"********","nodepassword":"********"})"},
                    MaskCase{R"({"node\u0050assword":"a"})", R"({"node\u0050assword":"********"})"},
                    MaskCase{R"({"\u006EODEPASSWORD":"a"})", R"({"\u006EODEPASSWORD":"********"})"},
                    MaskCase{"{\"nodePa\\u017f\\u017fword\":\"a\"}", "{\"nodePa\\u017f\\u017fword\":\"********\"}"},
                    MaskCase{"{\"nodePa\xc5\xbf\xc5\xbfword\":\"a\"}", "{\"nodePa\xc5\xbf\xc5\xbfword\":\"********\"}"},
                    MaskCase{R"({"node\/Password":"a","nodePassword ":"b","nodePasswords":"c"})",
                             R"({"node\/Password":"a","nodePassword ":"b","nodePasswords":"c"})"},
                    MaskCase{R"({"node\"Password":"a","nodePassword\u0000":"b","nodePassword\ud800":"c"})",
                             R"({"node\"Password":"a","nodePassword\u0000":"b","nodePassword\ud800":"c"})"},
                    MaskCase{R"({"nodePassword\\":"a"})", R"({"nodePassword\\":"a"})"},
                    // keys are read as the record decoder reads them: \n is a line feed, not the letter n,
                    // and a \u escape needs four hexadecimal digits
                    MaskCase{R"({"\nodePassword":"a","nodePasswo\rd":"b","nodePasswor\u64zz":"c"})",
                             R"({"\nodePassword":"a","nodePasswo\rd":"b","nodePasswor\u64zz":"c"})"}));

// What the value is: every kind, every number form, white space around it.
INSTANTIATE_TEST_SUITE_P(
    Values, Mask,
    testing::Values(MaskCase{R"({"nodePassword":""})", R"({"nodePassword":"********"})"},  // the length never shows
                    MaskCase{R"({"nodePassword" : "a\"b\\" , "x":1})", R"({"nodePassword" : "********" , "x":1})"},
                    MaskCase{R"({"nodePassword":"p\u00e4ss\ud83d\ude00\n"})", R"({"nodePassword":"********"})"},
                    MaskCase{R"({"nodePassword":12345,"y":2})", R"({"nodePassword":"********","y":2})"},
                    MaskCase{R"({"nodePassword":-0.5e+10})", R"({"nodePassword":"********"})"},
                    MaskCase{R"({"nodePassword":0,"a":-0,"b":1E400,"c":2.5e-3})",
                             R"({"nodePassword":"********","a":-0,"b":1E400,"c":2.5e-3})"},
                    MaskCase{R"({"nodePassword":1e400})", R"({"nodePassword":"********"})"},
                    MaskCase{R"({"nodePassword":true,"a":false,"nodepassword":null})",
                             R"({"nodePassword":"********","a":false,"nodepassword":"********"})"},
                    MaskCase{R"({"nodePassword":{"a":[1,2]},"y":2})", R"({"nodePassword":"********","y":2})"},
                    MaskCase{R"({"nodePassword":["a","]",{"b":"}"},"\"]"],"y":2})",
                             R"({"nodePassword":"********","y":2})"},
                    // white space before the value stays; after a string it stays, after anything else it goes
                    MaskCase{"{\n  \"nodePassword\"\t:\r\n \"x\"\n}", "{\n  \"nodePassword\"\t:\r\n \"********\"\n}"},
                    MaskCase{R"({"nodePassword": 12 ,"x":1})", R"({"nodePassword": "********","x":1})"},
                    MaskCase{"{\"nodePassword\": [1] \n}", "{\"nodePassword\": \"********\"}"},
                    MaskCase{R"({"nodePassword":"x" })", R"({"nodePassword":"********" })"}));

// Not valid JSON: still masked to the end of the value, or of the text.
INSTANTIATE_TEST_SUITE_P(
    NotJson, Mask,
    testing::Values(
        MaskCase{R"({"nodePassword":"unterminated)", R"({"nodePassword":"********")"},
        MaskCase{R"(garbage "nodePassword": hunter2 , rest)", R"(garbage "nodePassword": "********", rest)"},
        MaskCase{R"(garbage "nodePassword": hunter 2 {a, b} , rest)", R"(garbage "nodePassword": "********", rest)"},
        MaskCase{R"("nodePassword":)", R"("nodePassword":"********")"},
        MaskCase{R"({"nodePassword":1)", R"({"nodePassword":"********")"},
        MaskCase{R"({"nodePassword":[1,"2)", R"({"nodePassword":"********")"},
        MaskCase{R"({"nodePassword":1}})", R"({"nodePassword":"********"}})"},
        MaskCase{R"({"nodePassword":]})", R"({"nodePassword":"********"]})"},
        MaskCase{R"({"nodePassword":"a" junk, "b":1})", R"({"nodePassword":"********" junk, "b":1})"},
        MaskCase{R"({"a":"nodePassword":"x"})", R"({"a":"nodePassword":"********"})"},
        MaskCase{R"({'nodePassword':'x'})", R"({'nodePassword':'x'})"},
        MaskCase{R"({"nodePassword"} "nodePassword"x:1)", R"({"nodePassword"} "nodePassword"x:1)"},
        MaskCase{R"({"nodePassword)", R"({"nodePassword)"}, MaskCase{"{\"nodePassword\\", "{\"nodePassword\\"},
        MaskCase{R"({"node\Password":"x"})", R"({"node\Password":"********"})"},  // an unknown escape: its letter
        MaskCase{"{\"nodePassword\":\"a\tb\"}", "{\"nodePassword\":\"********\"}"},
        MaskCase{"no json at all", "no json at all"}));

}  // namespace
