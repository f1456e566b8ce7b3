/*
 * Checks a VNC connection record whose VM id and port may hold any kind of JSON value, from single
 * values up to whole records. It first pins how such a dynamic value turns into text, because the
 * decoding tables then compare the two fields through that same conversion. Decoding, refusals and
 * encoding follow, with exact error texts and exact output. Two tests run /usr/bin/python3 as an
 * independent reference and pass data through temporary files, so they need that interpreter and a
 * writable /tmp.
 */
#include "types/vnc_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log/value.hpp"

namespace {

using cg::json::ConvertToString;
using cg::json::DynamicValue;
using cg::types::decodeVncConfig;
using cg::types::encodeVncConfig;
using cg::types::VncConfig;

// ---- ConvertToString ----

struct ConvertCase {
    // Built through number(), text() or other(), or left default for an absent value; the kind
    // decides the outcome, so text "1e3" stays "1e3" while a number is written as digits.
    DynamicValue value;
    std::string text;
};

// Holds no state; the test body gets its row through GetParam().
class Convert : public testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, GivesTheRoundedIntegerTextOrTheTextItself) {
    EXPECT_EQ(ConvertToString(GetParam().value), GetParam().text);
}

// Halves go to the even neighbour: 100.5 gives 100 but 101.5 gives 102. The sign survives rounding
// to zero, so -0.4 gives "-0". Absent values, bools and arrays share the text "unsupported type",
// while an empty text stays empty.
INSTANTIATE_TEST_SUITE_P(
    DynamicValues, Convert,
    testing::Values(ConvertCase{DynamicValue::number(100), "100"}, ConvertCase{DynamicValue::number(100.5), "100"},
                    ConvertCase{DynamicValue::number(101.5), "102"}, ConvertCase{DynamicValue::number(0.5), "0"},
                    ConvertCase{DynamicValue::number(1.5), "2"}, ConvertCase{DynamicValue::number(2.5), "2"},
                    ConvertCase{DynamicValue::number(-1.5), "-2"}, ConvertCase{DynamicValue::number(-0.4), "-0"},
                    ConvertCase{DynamicValue::number(-0.0), "-0"},
                    // Adding one half and truncating would give 1 here.
                    ConvertCase{DynamicValue::number(0.49999999999999994), "0"},
                    // The largest double with a half: to the even neighbour.
                    ConvertCase{DynamicValue::number(4503599627370495.5), "4503599627370496"},
                    ConvertCase{DynamicValue::number(1e21), "1" + std::string(21, '0')},
                    ConvertCase{DynamicValue::number(9007199254740993.0), "9007199254740992"},
                    ConvertCase{DynamicValue::number(INFINITY), "+Inf"},
                    ConvertCase{DynamicValue::number(-INFINITY), "-Inf"}, ConvertCase{DynamicValue::number(NAN), "NaN"},
                    ConvertCase{DynamicValue::text("100"), "100"}, ConvertCase{DynamicValue::text(""), ""},
                    ConvertCase{DynamicValue::text("1e3"), "1e3"}, ConvertCase{DynamicValue(), "unsupported type"},
                    ConvertCase{DynamicValue::other("true"), "unsupported type"},
                    ConvertCase{DynamicValue::other("[1]"), "unsupported type"}));

// Huge doubles print their exact integer value; Python's own formatting of the
// same doubles is the independent reference.
TEST(ConvertPeer, HugeValuesMatchAnIndependentExactFormatter) {
    // Picked for the edges: 1e300 and the largest double need over 300 digits, -7.25e19 does not
    // fit 64-bit integers, 2.5e15 + 0.5 is an exact half that goes to the even ...000, and 5e-324,
    // the smallest positive double, gives 0.
    const double values[] = {
        1e300, 1.7976931348623157e308, 123456789012345678901234567890.0, 1e22, 2.5e15 + 0.5, -7.25e19, 5e-324};
    // Must be a writable array, as mkstemp replaces the XXXXXX in place.
    char path[] = "/tmp/cg-convert-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on: the shell opens the file again for the redirected
    // output.
    close(fd);
    std::string script = "import sys\nfor x in [";
    for (double v : values) {
        char buf[64];
        // %a writes the double in hexadecimal, which is exact, so Python rebuilds the very same
        // bits; a decimal form could bring in a rounding of its own. The trailing comma is cut off
        // again below.
        std::snprintf(buf, sizeof buf, "%a,", v);
        script += "float.fromhex('" + std::string(buf, std::strlen(buf) - 1) + "'),";
    }
    // '%.0f' prints the exact integer value and also sends halves to the even neighbour. The
    // script uses single quotes only, because the shell command wraps it in double quotes.
    script += "]: print('%.0f' % x)\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" > " + path;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(path);
    std::string line;
    // Python prints one line per value in the order of the array, so the two are read in step.
    for (double v : values) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(ConvertToString(DynamicValue::number(v)), line);
    }
    std::remove(path);
}

// Log text differs from ConvertToString: an absent value shows as <nil>, and other kinds show
// their JSON text. In the last case blanks separate [1,2], 1.5 and <nil>, because neither
// neighbour is a text, but none is put on either side of x.
TEST(LogValue, DynamicValuesJoinLikeTheValuesTheyHold) {
    using cg::json::toLogValue;
    using cg::log::join;
    EXPECT_EQ(join({"Starting VNC Proxy for ", toLogValue(DynamicValue::number(100)), " on ", "pve1"}),
              "Starting VNC Proxy for 100 on pve1");
    // Numbers take the short exponent form in logs, where ConvertToString writes even 1e21 out in
    // full; the same digits held as a text stay as they are.
    EXPECT_EQ(join({"id ", toLogValue(DynamicValue::number(1000000))}), "id 1e+06");
    EXPECT_EQ(join({"id ", toLogValue(DynamicValue::text("1000000"))}), "id 1000000");
    EXPECT_EQ(join({"id ", toLogValue(DynamicValue())}), "id <nil>");
    // Only texts join without a blank; numbers, absent and other values are not texts.
    EXPECT_EQ(join({toLogValue(DynamicValue::other("[1,2]")), toLogValue(DynamicValue::number(1.5)),
                    toLogValue(DynamicValue()), toLogValue(DynamicValue::text("x")),
                    toLogValue(DynamicValue::other("true"))}),
              "[1,2] 1.5 <nil>xtrue");
}

// ---- Decoding ----

struct DecodeCase {
    std::string json;
    std::string vmIdText;  // ConvertToString(VmID)
    std::string portText;  // ConvertToString(NodePort)
};

// Feeds whole JSON texts to the decoder and looks at the two dynamic fields only.
class DecodeDynamic : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeDynamic, VmIdAndPortTakeEveryKindOfValue) {
    const auto c = decodeVncConfig(GetParam().json);
    ASSERT_TRUE(c.ok()) << GetParam().json << ": " << c.error();
    EXPECT_EQ(ConvertToString(c->VmID), GetParam().vmIdText) << GetParam().json;
    EXPECT_EQ(ConvertToString(c->NodePort), GetParam().portText) << GetParam().json;
}

// Stands for a missing key, null, a bool, an array or an object alike; the encode and decode test
// further down tells these kinds apart.
const std::string kUnsupported = "unsupported type";

// 9007199254740993 is 2^53 + 1, which no double can hold, so it reads as ...992. A later null
// clears an earlier vmId of 5, and 1e-400 becomes 0 instead of failing.
INSTANTIATE_TEST_SUITE_P(VncConfigJson, DecodeDynamic,
                         testing::Values(DecodeCase{R"({"vmId":100,"NodePort":8006})", "100", "8006"},
                                         DecodeCase{R"({"vmId":"100","NodePort":"8006"})", "100", "8006"},
                                         DecodeCase{R"({"vmId":100.0,"nodePort":8006})", "100", "8006"},
                                         DecodeCase{R"({"vmId":100.5,"NODEPORT":101.5})", "100", "102"},
                                         DecodeCase{R"({"vmId":1e21,"nodeport":-0.4})", "1" + std::string(21, '0'),
                                                    "-0"},
                                         DecodeCase{R"({"VMID":9007199254740993})", "9007199254740992", kUnsupported},
                                         DecodeCase{R"({"vmId":true,"NodePort":[8006]})", kUnsupported, kUnsupported},
                                         DecodeCase{R"({"vmId":{"a":1},"NodePort":null})", kUnsupported, kUnsupported},
                                         DecodeCase{R"({})", kUnsupported, kUnsupported},
                                         DecodeCase{R"({"vmId":5,"vmId":null})", kUnsupported, kUnsupported},
                                         DecodeCase{R"({"vmId":"","NodePort":1e-400})", "", "0"},
                                         DecodeCase{"null", kUnsupported, kUnsupported}));

TEST(VncConfigJson, KeysMatchExactlyThenWithoutCaseAndTheLastOneWins) {
    // "nodeName" is the exact spelling, yet the later "NodeName" replaces its "a" with "b": an
    // exact match has no priority over a later match without case.
    const auto c =
        decodeVncConfig(R"({"nodeurl":"h1","NODEURL":"h2","nodeName":"a","NodeName":"b","Virtualization":"lxc",)"
                        R"("vncproxyport":"5900","VNCPROXYTICKET":"t","NodeUser":"root@pam","nodePASSWORD":"pw"})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->NodeUrl, "h2");
    EXPECT_EQ(c->NodeName, "b");
    EXPECT_EQ(c->Virtualization, "lxc");
    EXPECT_EQ(c->VncProxyPort, "5900");
    EXPECT_EQ(c->VncProxyTicket, "t");
    EXPECT_EQ(c->NodeUser, "root@pam");
    EXPECT_EQ(c->NodePassword, "pw");
}

TEST(VncConfigJson, TicketsNeverComeFromJsonAndUnknownKeysAreSkipped) {
    // The ticket keys are skipped like unknown ones, so a number or an object there is not a
    // mismatch. The skipped -1e400 is not checked for range either, while the same size of number
    // in vmId is an error.
    const auto c =
        decodeVncConfig(R"({"ApiTicket":"x","apiticket":5,"CSRFPreventionToken":"y","csrfpreventiontoken":{"a":[1]},)"
                        R"("extra":[{"deep":[null,true,{"k":"v"}]}],"nodeName":"pve1","other":-1e400})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ApiTicket, "");
    EXPECT_EQ(c->CSRFPreventionToken, "");
    EXPECT_EQ(c->NodeName, "pve1");
}

TEST(VncConfigJson, NullLeavesTextFieldsAndStringsAreDecoded) {
    const auto c = decodeVncConfig(
        "{\"nodeName\":\"a\",\"nodeName\":null,\"nodeUser\":\"r\\u00f6ot\\n\\ud800\",\"nodeUrl\":\"h\xff\"}");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->NodeName, "a");
    EXPECT_EQ(c->NodeUser, "r\xc3\xb6ot\n\xef\xbf\xbd");
    EXPECT_EQ(c->NodeUrl, "h\xef\xbf\xbd");
}

// A syntax error wins over a mismatch found before it: after the wrong vncProxyPort, the missing
// value of "x" is what gets reported. Range errors name the dynamic field, even when the number
// sits inside an array.
TEST(VncConfigJson, RefusesWhatIsNotOneObjectOrHasAMismatch) {
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {"[]", "JSON array cannot be decoded into record VncConfig"},
        {"\"x\"", "JSON string cannot be decoded into record VncConfig"},
        {"5", "JSON number cannot be decoded into record VncConfig"},
        {R"({"vncProxyPort":5900})", "JSON number cannot be stored in string field VncConfig.vncProxyPort"},
        {R"({"nodeName":true})", "JSON bool cannot be stored in string field VncConfig.nodeName"},
        {R"({"nodeUrl":{}})", "JSON object cannot be stored in string field VncConfig.nodeUrl"},
        // The first mismatch is the one reported, after the whole text was read.
        {R"({"vncProxyPort":1,"nodeName":2,"nodeName":"ok"})",
         "JSON number cannot be stored in string field VncConfig.vncProxyPort"},
        {R"({"vncProxyPort":1,"x":})", "invalid character '}' where a value should start"},
        {R"({"vmId":1e400})", "JSON number 1e400 is beyond the double range (field VncConfig.vmId)"},
        {R"({"NodePort":[1e400]})", "JSON number 1e400 is beyond the double range (field VncConfig.NodePort)"},
        {R"({"nodeName":"a"} x)", "invalid character 'x' after the top-level value"},
        {R"({"nodeName":"a"}{})", "invalid character '{' after the top-level value"},
    };
    for (const auto& c : cases) {
        const auto r = decodeVncConfig(c.json);
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // Blanks around the object are fine; only other characters after it are refused.
    EXPECT_TRUE(decodeVncConfig(" {\"nodeName\":\"a\"} \n").ok());
}

// ---- Encoding ----

VncConfig sampleRecord() {
    // Shared by the encoding tests, which change single fields of their own copy.
    VncConfig c;
    c.Virtualization = "qemu";
    c.VmID = DynamicValue::number(100);
    c.VncProxyPort = "5900";
    c.VncProxyTicket = "PVEVNC:<&>+/=";
    c.NodeName = "pve1";
    c.NodeUser = "root@pam";
    c.NodePort = DynamicValue::number(8006);
    c.NodeUrl = "10.0.0.1";
    c.NodePassword = "p\"w\\\t\xe2\x80\xa8";
    // Filled so that a leak of either ticket into the JSON would break the exact comparison.
    c.ApiTicket = "never-written";
    c.CSRFPreventionToken = "never-written";
    return c;
}

TEST(VncConfigJson, EncodesAllNineKeysInTheirFixedOrder) {
    EXPECT_EQ(
        encodeVncConfig(sampleRecord()),
        R"({"virtualization":"qemu","vmId":100,"vncProxyPort":"5900","vncProxyTicket":"PVEVNC:\u003c\u0026\u003e+/=",)"
        R"("nodeName":"pve1","nodeUser":"root@pam","NodePort":8006,"nodeUrl":"10.0.0.1","nodePassword":"p\"w\\\t\u2028"})");
    // A default record still writes every key, with empty texts as "" and the two dynamic values
    // as null.
    EXPECT_EQ(encodeVncConfig(VncConfig{}),
              R"({"virtualization":"","vmId":null,"vncProxyPort":"","vncProxyTicket":"","nodeName":"","nodeUser":"",)"
              R"("NodePort":null,"nodeUrl":"","nodePassword":""})");
}

TEST(VncConfigJson, EveryDynamicKindSurvivesAnEncodeAndADecode) {
    // Includes neighbours that are easily confused: an empty text must come back as a text and not
    // as the absent value, and the text "100" must not become a number.
    const DynamicValue values[] = {DynamicValue::text("100"),   DynamicValue::text(""),
                                   DynamicValue::number(1e21),  DynamicValue::number(-0.5),
                                   DynamicValue::number(1e-7),  DynamicValue(),
                                   DynamicValue::other("true"), DynamicValue::other(R"([1,{"a":"b"}])")};
    for (const auto& v : values) {
        VncConfig c = sampleRecord();
        c.ApiTicket.clear();
        c.CSRFPreventionToken.clear();
        // Both fields get the same value, so each kind is tried under both keys.
        c.VmID = v;
        c.NodePort = v;
        const std::string text = encodeVncConfig(c);
        const auto back = decodeVncConfig(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error();
        // Compares the values themselves, since ConvertToString would give the same text for an
        // absent value, true and an array.
        EXPECT_EQ(back->VmID, v) << text;
        EXPECT_EQ(back->NodePort, v) << text;
        EXPECT_EQ(back->NodePassword, c.NodePassword);
        EXPECT_EQ(back->VncProxyTicket, c.VncProxyTicket);
    }
    VncConfig texts;
    texts.VmID = DynamicValue::text("100");
    texts.NodePort = DynamicValue::text("8006");
    const std::string text = encodeVncConfig(texts);
    // The quotes matter: without them the text would read back as a number.
    EXPECT_NE(text.find(R"("vmId":"100")"), std::string::npos);
    EXPECT_NE(text.find(R"("NodePort":"8006")"), std::string::npos);
}

TEST(VncConfigJson, ItsOutputReadsBackInAnIndependentJsonParser) {
    VncConfig c = sampleRecord();
    // The literal is split after \xb6 because a hex escape takes in every hex digit that follows,
    // and the d and e of "de" are hex digits.
    c.NodeName =
        "n\xc3\xb6"
        "de\x01\x7f</script>";
    // 0xff is never valid in UTF-8. The encoder has to replace it with U+FFFD, or Python, which
    // reads the file as strict UTF-8, would stop with an error.
    c.NodeUser =
        "bad\xff"
        "utf8";
    const std::string text = encodeVncConfig(c);
    char path[] = "/tmp/cg-vncjson-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The whole text has to be in the file before Python opens it; a short write fails the test
    // here.
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // A separate file, because redirecting onto the input would empty it before Python could read
    // it.
    const std::string out = std::string(path) + ".out";
    // object_pairs_hook=list keeps each object as a list of pairs, so the order of keys and any
    // repeated key stay visible. ensure_ascii=False leaves non-ASCII characters as UTF-8 bytes
    // that can be compared directly.
    const std::string command =
        "/usr/bin/python3 -c \"import "
        "json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=list)\n"
        "sys.stdout.buffer.write(json.dumps(d,ensure_ascii=False).encode('utf-8'))\" " +
        std::string(path) + " > " + out;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(),
              "[[\"virtualization\", \"qemu\"], [\"vmId\", 100], [\"vncProxyPort\", \"5900\"], "
              "[\"vncProxyTicket\", \"PVEVNC:<&>+/=\"], [\"nodeName\", \"n\xc3\xb6"
              "de\\u0001\x7f</script>\"], "
              "[\"nodeUser\", \"bad\xef\xbf\xbdutf8\"], [\"NodePort\", 8006], [\"nodeUrl\", \"10.0.0.1\"], "
              "[\"nodePassword\", \"p\\\"w\\\\\\t\xe2\x80\xa8\"]]");
    std::remove(path);
    std::remove(out.c_str());
}

}  // namespace
