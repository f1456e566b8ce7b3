/*
 * Checks how a token's claims are read from JSON and written back, comparing exact values and
 * exact error texts. A table of single values is wrapped into an "exp" member and run through one
 * shared test body, while the plain tests cover the other date names, the audience, the text
 * members and the encoder. A result must be asked for ok() before its value or its error is read,
 * and the tests assert that first. The encoder test ends by decoding its own output and comparing
 * whole records.
 */
#include "types/payload_claim.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using cg::types::decodePayloadClaim;
using cg::types::encodePayloadClaim;
using cg::types::PayloadClaim;

// Expected results for dates outside the 64-bit range. As a double, 9223372036854775807 rounds up
// to 2^63, one past kMax, so a reader working in doubles has to saturate to end on kMax.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

struct DateCase {
    // Pasted into the object as raw JSON, so a text value must bring its own quotes: 1.9e9 is a
    // number, "1.9e9" with quotes is a string.
    std::string json;  // the value of "exp"
    // Empty for an accepted null; in refused rows it is a mere filler that is not compared.
    std::optional<std::int64_t> seconds;
    std::string error;  // empty: accepted
};

class Dates : public testing::TestWithParam<DateCase> {};

TEST_P(Dates, ReadNumbersAndNumberTextsAsWholeSeconds) {
    const auto& c = GetParam();
    const auto claims = decodePayloadClaim(R"({"exp":)" + c.json + "}");
    // Refused rows end here, since there is no value to compare once decoding has failed.
    if (!c.error.empty()) {
        ASSERT_FALSE(claims.ok()) << c.json;
        EXPECT_EQ(claims.error(), c.error) << c.json;
        return;
    }
    ASSERT_TRUE(claims.ok()) << c.json << ": " << claims.error();
    EXPECT_EQ(claims->ExpiresAt, c.seconds) << c.json;
}

// kParse starts the errors for values of the wrong kind and texts that are not number literals,
// kFloat those for well-formed literals too large for a double. Too small is no error: 1e-400
// reads as 0.
const std::string kParse = "could not parse NumericData: ";
const std::string kFloat = "could not convert json number value to float: ";

INSTANTIATE_TEST_SUITE_P(
    PayloadClaimJson, Dates,
    testing::Values(DateCase{"1900000000", 1900000000, ""}, DateCase{"1900000000.9", 1900000000, ""},
                    DateCase{"1.9e9", 1900000000, ""}, DateCase{R"("1900000000")", 1900000000, ""},
                    DateCase{R"("1.9e9")", 1900000000, ""}, DateCase{R"("\u0031")", 1, ""}, DateCase{"0", 0, ""},
                    DateCase{"null", std::nullopt, ""},
                    // A negative fraction lands on the earlier second (the instant -1.5 s
                    // lies within second -2); one below a nanosecond does not count.
                    DateCase{"-1.5", -2, ""}, DateCase{"-0.0000000001", 0, ""},
                    // Beyond the 64-bit range: saturated rather than undefined.
                    DateCase{"1e30", kMax, ""}, DateCase{"9223372036854775807", kMax, ""}, DateCase{"-1e30", kMin, ""},
                    DateCase{"-9223372036854775808", kMin, ""}, DateCase{"1e-400", 0, ""},
                    DateCase{"1e400", std::nullopt, kFloat + "1e400 is beyond the range of a 64-bit float"},
                    DateCase{R"("-1e400")", std::nullopt, kFloat + "-1e400 is beyond the range of a 64-bit float"},
                    DateCase{R"("abc")", std::nullopt, kParse + R"("abc" is not a number literal)"},
                    DateCase{R"("")", std::nullopt, kParse + R"("" is not a number literal)"},
                    DateCase{R"(" 1")", std::nullopt, kParse + R"(" 1" is not a number literal)"},
                    DateCase{R"("+1")", std::nullopt, kParse + R"("+1" is not a number literal)"},
                    DateCase{"true", std::nullopt, kParse + "JSON bool is not a number"},
                    DateCase{"[1]", std::nullopt, kParse + "JSON array is not a number"},
                    DateCase{"{}", std::nullopt, kParse + "JSON object is not a number"}));

TEST(PayloadClaimJson, EveryDateClaimFollowsTheSameRulesAndNullClearsAnEarlierValue) {
    // The second "exp" replaces the first, so null takes the 5 away again. "NBF" and "Iat" show
    // that names match without regard to case, and 8.9 is floored to 8.
    const auto c = decodePayloadClaim(R"({"exp":5,"exp":null,"NBF":"7","Iat":8.9})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->ExpiresAt, std::nullopt);
    EXPECT_EQ(c->NotBefore, 7);
    EXPECT_EQ(c->IssuedAt, 8);
    const auto bad = decodePayloadClaim(R"({"iat":"x"})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), kParse + R"("x" is not a number literal)");
}

TEST(PayloadClaimJson, AudienceIsATextOrAListOfTexts) {
    struct Case {
        std::string json;
        // Empty for [] and null alike, so this table does not tell an empty list from an absent
        // one.
        std::vector<std::string> audience;
        std::string error;
    } cases[] = {
        {R"("x")", {"x"}, ""},
        {R"(["x","y"])", {"x", "y"}, ""},
        {R"([])", {}, ""},
        {"null", {}, ""},
        {"5", {}, "invalid type for claim"},
        {"true", {}, "invalid type for claim"},
        {R"({"a":"b"})", {}, "invalid type for claim"},
        {R"(["x",1])", {}, "invalid type for claim"},
        {R"(["x",null])", {}, "invalid type for claim"},
        {R"([["x"]])", {}, "invalid type for claim"},
        // The value is read in full before its shape is checked.
        {R"([true,1e999])", {}, "JSON number 1e999 is beyond the double range"},
    };
    for (const auto& c : cases) {
        const auto claims = decodePayloadClaim(R"({"aud":)" + c.json + "}");
        if (c.error.empty()) {
            ASSERT_TRUE(claims.ok()) << c.json << ": " << claims.error();
            EXPECT_EQ(claims->Audience, c.audience) << c.json;
        } else {
            ASSERT_FALSE(claims.ok()) << c.json;
            EXPECT_EQ(claims.error(), c.error) << c.json;
        }
    }
}

TEST(PayloadClaimJson, TextClaimsTakeStringsOnlyAndOtherMembersAreIgnored) {
    // The 1e999 inside "extra" would be out of range in a claim that is read, yet does no harm in
    // a skipped member. A null after "sub":"s" keeps the "s", unlike a date, which null clears.
    const auto c = decodePayloadClaim(
        R"({"encryptedPayload":"e","ISS":"i","sub":"s","jti":"j","extra":{"x":[1e999]},"sub":null,"typ":5})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->EncryptedPayload, "e");
    EXPECT_EQ(c->Issuer, "i");
    EXPECT_EQ(c->Subject, "s");
    EXPECT_EQ(c->ID, "j");

    // A top-level null is accepted and gives a default record, whereas [] is refused below.
    const auto empty = decodePayloadClaim("null");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value(), PayloadClaim{});
    EXPECT_EQ(empty->Issuer, "");
    EXPECT_TRUE(empty->Audience.empty());

    // With both "iss" and "sub" of the wrong kind, the error names "iss", the first one met.
    struct Case {
        std::string json, error;
    } cases[] = {
        {R"({"encryptedPayload":5})", "JSON number cannot be stored in string field PayloadClaim.encryptedPayload"},
        {R"({"iss":[],"sub":{}})", "JSON array cannot be stored in string field PayloadClaim.iss"},
        {R"([])", "JSON array cannot be decoded into record PayloadClaim"},
        {"", "unexpected end of JSON input"},
        // A date or audience fault ends the reading at once and wins over an
        // earlier mismatch.
        {R"({"iss":5,"exp":"x"})", kParse + R"("x" is not a number literal)"},
    };
    for (const auto& bad : cases) {
        const auto r = decodePayloadClaim(bad.json);
        ASSERT_FALSE(r.ok()) << bad.json;
        EXPECT_EQ(r.error(), bad.error) << bad.json;
    }
}

TEST(PayloadClaimJson, WritesMembersInOrderAndLeavesAbsentOnesOut) {
    // "encryptedPayload" is written even when empty; the other members appear only once they are
    // set.
    PayloadClaim c;
    EXPECT_EQ(encodePayloadClaim(c), R"({"encryptedPayload":""})");
    c.EncryptedPayload = "ab:<cd>";
    c.ExpiresAt = 1900000000;
    c.IssuedAt = 1800000000;
    EXPECT_EQ(encodePayloadClaim(c), R"({"encryptedPayload":"ab:\u003ccd\u003e","exp":1900000000,"iat":1800000000})");
    // The remaining members are set after the two dates, yet "iss", "sub" and "aud" are expected
    // before "exp": the order of output does not depend on the order of assignment. A single
    // audience stays a list, ["one"].
    c.Issuer = "i";
    c.Subject = "s";
    c.Audience = {"one"};
    c.NotBefore = -5;
    c.ID = "j";
    EXPECT_EQ(encodePayloadClaim(c), R"({"encryptedPayload":"ab:\u003ccd\u003e","iss":"i","sub":"s","aud":["one"],)"
                                     R"("exp":1900000000,"nbf":-5,"iat":1800000000,"jti":"j"})");
    const auto back = decodePayloadClaim(encodePayloadClaim(c));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), c);
}

}  // namespace
