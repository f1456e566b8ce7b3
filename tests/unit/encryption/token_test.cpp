/*
 * Tests DecodePayload and EncodePayload, which read and make signed three-part tokens (header,
 * claims, signature) with the key in JWT_SIGN_KEY. For decoding, a Python script signs tokens from
 * exact header and claims texts, and the result is held against the full error text, which also
 * fixes the order of the checks. For encoding, a second Python script verifies the token and
 * prints its content. The last test sends a console record through EncryptMessage, a token and
 * back, with one key serving both encryption and signature.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "encryption/decode_payload.hpp"
#include "encryption/decrypt_message.hpp"
#include "peer.hpp"
#include "types/vnc_config.hpp"

namespace {

using cg::encryption::DecodePayload;
using cg::encryption::EncodePayload;
using cg::types::PayloadClaim;

// Also handed to the Python verifier between single quotes, so it must not contain one itself.
const std::string kKey = "token-test-key-of-some-length-42";

// Rounds down to whole seconds, the unit of the date claims.
std::int64_t nowSeconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// A token as an independent issuer (Python's hmac, hashlib and base64) makes
// it from the exact header and claims texts given here.
struct IssuedToken {
    // Order of these fields matters: the tables below fill name, header, claims and signWith by
    // position, and designated initializers must follow the declaration order.
    std::string name;
    std::string header;
    std::string claims;
    // Chosen apart from the "alg" in the header text, so a token can claim one method and be
    // signed with another.
    std::string signWith = "HS256";  // HS256/HS384/HS512, or "none" for an empty signature
    // The script signs with this key, not with JWT_SIGN_KEY, so tokens can be issued before the
    // variable is set.
    std::string key = kKey;
    bool padded = false;                       // keep the "=" padding on every segment
    bool lineBreaks = false;                   // put CR LF into the claims segment (signed as sent)
    std::optional<std::string> replaceClaims;  // after signing, swap in this claims text
    std::optional<std::string> signature;      // the signature segment as given
    bool dropLastSignatureChar = false;
    std::optional<std::string> extraSegment;  // appended as "." + this
};

// Reads a JSON array of specs from stdin and prints one line per token, in the same order. Tokens
// are printed in hex because one with CR LF inside would otherwise break into several lines. Line
// breaks go in before signing and are covered by the signature, while replaced claims go in
// afterwards and are not. A given signature overrides both the computed one and the dropping of
// its last character.
const char* kIssuer = R"PY(
import sys, json, hmac, hashlib, base64
def seg(data, padded):
    s = base64.urlsafe_b64encode(data.encode()).decode()
    return s if padded else s.rstrip('=')
for c in json.load(sys.stdin):
    h = seg(c['header'], c['padded'])
    p = seg(c['claims'], c['padded'])
    if c['lineBreaks']:
        p = p[:5] + '\r\n' + p[5:]
    text = (h + '.' + p).encode()
    if c['signWith'] == 'none':
        sig = b''
    else:
        digest = {'HS256': hashlib.sha256, 'HS384': hashlib.sha384, 'HS512': hashlib.sha512}[c['signWith']]
        sig = hmac.new(c['key'].encode(), text, digest).digest()
    s = base64.urlsafe_b64encode(sig).decode()
    if not c['padded']:
        s = s.rstrip('=')
    if c['dropLastSignatureChar']:
        s = s[:-1]
    if c['signature'] is not None:
        s = c['signature']
    if c['replaceClaims'] is not None:
        p = seg(c['replaceClaims'], c['padded'])
    token = h + '.' + p + '.' + s
    if c['extraSegment'] is not None:
        token += '.' + c['extraSegment']
    print(token.encode().hex())
)PY";

// Escapes quotes and backslashes but no control characters, which Python's JSON reader rejects
// inside strings. Spec texts must therefore be free of them, and line breaks are requested through
// the lineBreaks flag instead.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Keeps "not given" apart from "given but empty": an extraSegment of "" still appends a dot and so
// makes a fourth segment, while null appends nothing.
std::string optionalString(const std::optional<std::string>& s) { return s ? jsonString(*s) : "null"; }

// Signs all specs in one Python run. Token i belongs to spec i. A failed run gives an empty
// vector, so callers compare the sizes before they index.
std::vector<std::string> issue(const std::vector<IssuedToken>& specs) {
    std::string input = "[";
    for (const auto& t : specs) {
        // Anything beyond the opening bracket means that a spec is already there and a comma is
        // due.
        if (input.size() > 1) input += ",";
        input +=
            "{\"header\":" + jsonString(t.header) + ",\"claims\":" + jsonString(t.claims) +
            ",\"signWith\":" + jsonString(t.signWith) + ",\"key\":" + jsonString(t.key) +
            ",\"padded\":" + (t.padded ? "true" : "false") + ",\"lineBreaks\":" + (t.lineBreaks ? "true" : "false") +
            ",\"replaceClaims\":" + optionalString(t.replaceClaims) + ",\"signature\":" + optionalString(t.signature) +
            ",\"dropLastSignatureChar\":" + (t.dropLastSignatureChar ? "true" : "false") +
            ",\"extraSegment\":" + optionalString(t.extraSegment) + "}";
    }
    input += "]";
    const auto out = cg::test::runPython(kIssuer, input);
    if (!out) return {};
    std::vector<std::string> tokens;
    for (const auto& line : cg::test::splitLines(*out)) tokens.push_back(cg::test::fromHex(line));
    return tokens;
}

// Pairs a token to issue with the exact text DecodePayload must report for it.
struct Verdict {
    IssuedToken token;
    std::string error;  // empty: accepted
};

// 27 bytes, a multiple of three, so its base64 form has no padding even when padding is kept.
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Puts the payload claim first and appends further members as raw JSON text, which lets a test
// write wrong types or numbers out of range. The acceptance test recognises these claims by their
// opening characters.
std::string claimsWith(const std::string& members) {
    return R"({"encryptedPayload":"0011:2233")" + (members.empty() ? "" : "," + members) + "}";
}
// Date claim text, offset in seconds from the moment of the call. The table is built before Python
// runs, so later dates need a margin longer than that run; an hour is used.
std::string at(std::int64_t offset) { return std::to_string(nowSeconds() + offset); }

// The cases for the acceptance test. An expiry counts as passed once the clock reaches it, so
// at(0) is expired, whereas a not-before date of at(0) is already valid. Null dates count as
// absent, and a date may be a number inside a string. When both dates fail, their messages are
// joined with a comma after a single prefix.
std::vector<Verdict> verdicts() {
    const std::string invalidClaims = "token has invalid claims: ";
    const std::string badSignature = "token signature is invalid: ";
    const std::string malformed = "token is malformed: ";
    // Messages nest from the general to the specific, so a key type error carries the signature
    // prefix as well.
    const std::string keyType = badSignature + "key is of invalid type: ";
    // A cut signature still decodes: 32 bytes give 43 characters without padding, and the
    // remaining 42 give 31 bytes. It therefore fails as a wrong signature and not as bad base64.
    // In "ab!c" the reported byte 2 is the "!", counted from zero. With a repeated "alg" the last
    // one counts, and member names are matched by exact case.
    return {
        {{"hs256", kHs256, claimsWith(R"("exp":)" + at(3600))}, ""},
        {{"hs384", R"({"alg":"HS384","typ":"JWT"})", claimsWith(""), "HS384"}, ""},
        {{"hs512", R"({"alg":"HS512"})", claimsWith(R"("nbf":)" + at(-5)), "HS512"}, ""},
        {{"noClaimsAtAll", kHs256, "{}"}, ""},
        {{"claimsNull", kHs256, "null"}, ""},
        {{"expInAnHour", kHs256, claimsWith(R"("exp":)" + at(3600))}, ""},
        {{"expired", kHs256, claimsWith(R"("exp":)" + at(-10))}, invalidClaims + "token is expired"},
        {{"expIsThisSecond", kHs256, claimsWith(R"("exp":)" + at(0))}, invalidClaims + "token is expired"},
        {{"expZero", kHs256, claimsWith(R"("exp":0)")}, invalidClaims + "token is expired"},
        {{"expNull", kHs256, claimsWith(R"("exp":null)")}, ""},
        {{"expAsText", kHs256, claimsWith(R"("exp":")" + at(-1) + "\"")}, invalidClaims + "token is expired"},
        {{"nbfThisSecond", kHs256, claimsWith(R"("nbf":)" + at(0))}, ""},
        {{"nbfLater", kHs256, claimsWith(R"("nbf":)" + at(3600))}, invalidClaims + "token is not valid yet"},
        {{"bothDates", kHs256, claimsWith(R"("exp":)" + at(-10) + R"(,"nbf":)" + at(3600))},
         invalidClaims + "token is expired, token is not valid yet"},
        {{"iatInTheFuture", kHs256, claimsWith(R"("iat":)" + at(86400))}, ""},
        {{"audText", kHs256, claimsWith(R"("aud":"x")")}, ""},
        {{"audList", kHs256, claimsWith(R"("aud":["x","y"])")}, ""},
        {{"audNumber", kHs256, claimsWith(R"("aud":5)")},
         malformed + "could not JSON decode claim: invalid type for claim"},
        {{"payloadNumber", kHs256, R"({"encryptedPayload":5})"},
         malformed +
             "could not JSON decode claim: JSON number cannot be stored in string field PayloadClaim.encryptedPayload"},
        {{"dateWord", kHs256, claimsWith(R"("nbf":"soon")")},
         malformed + "could not JSON decode claim: could not parse NumericData: \"soon\" is not a number literal"},
        {{"dateHuge", kHs256, claimsWith(R"("exp":1e999)")},
         malformed + "could not JSON decode claim: could not convert json number value to float: 1e999 is beyond the "
                     "range of a 64-bit float"},
        {{"claimsNotJson", kHs256, "{"}, malformed + "could not JSON decode claim: unexpected end of JSON input"},
        // The signature is checked before the dates.
        {{.name = "expiredWithWrongKey",
          .header = kHs256,
          .claims = claimsWith(R"("exp":)" + at(-10)),
          .key = "other key"},
         badSignature + "signature is invalid"},
        {{.name = "tamperedClaims",
          .header = kHs256,
          .claims = claimsWith(""),
          .replaceClaims = claimsWith(R"("sub":"x")")},
         badSignature + "signature is invalid"},
        {{"signedWith384ClaimedAs256", kHs256, claimsWith(""), "HS384"}, badSignature + "signature is invalid"},
        {{.name = "truncatedSignature", .header = kHs256, .claims = claimsWith(""), .dropLastSignatureChar = true},
         badSignature + "signature is invalid"},
        {{.name = "lineBreaksInClaims", .header = kHs256, .claims = claimsWith(""), .lineBreaks = true}, ""},
        {{"none", R"({"alg":"none"})", claimsWith(""), "none"},
         badSignature + "token is unverifiable: 'none' signature type is not allowed"},
        {{"noneWithSignature", R"({"alg":"none"})", claimsWith("")},
         badSignature + "token is unverifiable: 'none' signature type is not allowed"},
        {{"noneExpired", R"({"alg":"none"})", claimsWith(R"("exp":1)"), "none"},
         badSignature + "token is unverifiable: 'none' signature type is not allowed"},
        {{"rs256", R"({"alg":"RS256"})", claimsWith("")}, keyType + "RSA verification expects an RSA public key"},
        {{"ps384", R"({"alg":"PS384"})", claimsWith("")}, keyType + "RSA-PSS verification expects an RSA public key"},
        {{"es512", R"({"alg":"ES512"})", claimsWith("")}, keyType + "ECDSA verification expects an ECDSA public key"},
        {{"eddsa", R"({"alg":"EdDSA"})", claimsWith("")}, keyType + "EdDSA verification expects an Ed25519 public key"},
        {{"lowercaseAlg", R"({"alg":"hs256"})", claimsWith("")},
         "token is unverifiable: signing method (alg) is unavailable"},
        {{"algWithBlank", R"({"alg":"HS256 "})", claimsWith("")},
         "token is unverifiable: signing method (alg) is unavailable"},
        {{"noAlg", R"({"typ":"JWT"})", claimsWith("")}, "token is unverifiable: signing method (alg) is unspecified"},
        {{"algNumber", R"({"alg":256})", claimsWith("")}, "token is unverifiable: signing method (alg) is unspecified"},
        {{"algKeyInCapitals", R"({"ALG":"HS256"})", claimsWith("")},
         "token is unverifiable: signing method (alg) is unspecified"},
        {{"headerNull", "null", claimsWith("")}, "token is unverifiable: signing method (alg) is unspecified"},
        {{"lastAlgWins", R"({"alg":"none","typ":5,"alg":"HS256"})", claimsWith("")}, ""},
        {{"headerList", "[]", claimsWith("")},
         malformed + "could not JSON decode header: JSON array cannot be decoded into the token header (an object)"},
        {{"headerText", "xyz", claimsWith("")},
         malformed + "could not JSON decode header: invalid character 'x' where a value should start"},
        {{"headerEmpty", "", claimsWith("")}, malformed + "could not JSON decode header: unexpected end of JSON input"},
        // Claims are read before the method is looked at, the method before the signature.
        {{"badClaimsAndNoAlg", R"({"typ":"JWT"})", "["},
         malformed + "could not JSON decode claim: unexpected end of JSON input"},
        {{.name = "unknownAlgAndBadSignature",
          .header = R"({"alg":"XX"})",
          .claims = claimsWith(""),
          .signature = "!!"},
         "token is unverifiable: signing method (alg) is unavailable"},
        {{.name = "signatureNotBase64", .header = kHs256, .claims = claimsWith(""), .signature = "ab!c"},
         malformed + "could not base64 decode signature: illegal base64 data at input byte 2"},
        {{.name = "fourSegments", .header = kHs256, .claims = claimsWith(""), .extraSegment = "x"},
         malformed + "token contains an invalid number of segments"},
        {{.name = "emptyFourthSegment", .header = kHs256, .claims = claimsWith(""), .extraSegment = ""},
         malformed + "token contains an invalid number of segments"},
    };
}

class IssuedTokens : public testing::Test {
protected:
    // Same key as the default in IssuedToken, so a spec that names no key is signed with the one
    // DecodePayload uses.
    cg::test::SigningKey key{kKey};
};

TEST_F(IssuedTokens, AreAcceptedOrRefusedWithTheExactReason) {
    // Called once, so the issued tokens and the expected errors come from the same list and the
    // same clock readings.
    auto cases = verdicts();
    std::vector<IssuedToken> specs;
    for (const auto& v : cases) specs.push_back(v.token);
    const auto tokens = issue(specs);
    // Fatal, because the loop below indexes the tokens by case number.
    ASSERT_EQ(tokens.size(), cases.size()) << "the Python issuer failed";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto r = DecodePayload(tokens[i]);
        if (cases[i].error.empty()) {
            EXPECT_TRUE(r.ok()) << cases[i].token.name << ": " << r.error();
            // The accepted claims "{}" and "null" carry no payload, so there is nothing to compare
            // for them.
            if (r.ok() && cases[i].token.claims.starts_with(R"({"encryptedPayload")")) {
                EXPECT_EQ(r->EncryptedPayload, "0011:2233") << cases[i].token.name;
            }
        } else {
            ASSERT_FALSE(r.ok()) << cases[i].token.name;
            EXPECT_EQ(r.error(), cases[i].error) << cases[i].token.name;
        }
    }
}

// Padding: the first "=" of the first padded segment is the reported offset.
TEST_F(IssuedTokens, PaddedSegmentsAreMalformedAtTheirFirstPadCharacter) {
    // Base64 pads when a segment's byte count is not a multiple of three: one byte left over gives
    // "==", two give "=". Segments are decoded in order, so the first padded one is named in the
    // error, even if later ones are padded too.
    struct Case {
        std::string header, claims, segmentName;
        int segment;
    } cases[] = {
        {R"({"alg":"HS256","x":12})", claimsWith(""), "header", 0},  // 22 bytes: "=="
        {kHs256, R"({"encryptedPayload":"a"})", "signature", 2},     // 27 and 24 bytes: no pad; 32-byte MAC: "="
        {kHs256, R"({"encryptedPayload":"ab"})", "claim", 1},        // 25 bytes: "=="
        {kHs256, R"({"encryptedPayload":"abc"})", "claim", 1},       // 26 bytes: "="
        {kHs256, R"({"encryptedPayload":"abcd"})", "signature", 2},  // 27 bytes: no pad
    };
    std::vector<IssuedToken> specs;
    // The padded flag keeps the "=" on all three segments; which of them really ends in one
    // depends on their lengths.
    for (const auto& c : cases)
        specs.push_back({.name = "padded", .header = c.header, .claims = c.claims, .padded = true});
    const auto tokens = issue(specs);
    ASSERT_EQ(tokens.size(), std::size(cases));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        std::vector<std::string> segments;
        std::size_t start = 0;
        // Cuts at each dot. The piece after the last dot is added below, since the loop ends when
        // no further dot is found.
        for (std::size_t dot; (dot = tokens[i].find('.', start)) != std::string::npos; start = dot + 1)
            segments.push_back(tokens[i].substr(start, dot - start));
        segments.push_back(tokens[i].substr(start));
        ASSERT_EQ(segments.size(), 3u);
        // Which segment carries the first pad decides the message.
        std::size_t padded = 0;
        while (padded < 3 && segments[padded].find('=') == std::string::npos) ++padded;
        ASSERT_LT(padded, 3u) << "a 32-byte signature always carries one pad character";
        // Compares the table with the token as issued, so a miscounted length in the table shows
        // up here and not as a puzzling message from DecodePayload.
        EXPECT_EQ(static_cast<int>(padded), cases[i].segment) << tokens[i];
        const auto r = DecodePayload(tokens[i]);
        ASSERT_FALSE(r.ok());
        // The offset counts from the start of the segment, not of the token. For the 22-byte
        // header, 21 bytes take 28 characters and the last byte two more, so the first "=" is at
        // 30. For a 32-byte signature it is at 43.
        EXPECT_EQ(r.error(), "token is malformed: could not base64 decode " + cases[i].segmentName +
                                 ": illegal base64 data at input byte " + std::to_string(segments[padded].find('=')));
    }
}

// Uses tokens written by hand; "e30" is base64 for "{}". Two dots alone make three empty segments,
// which pass the count and then fail as empty header JSON. In "e30.e30.x" the absent method is
// reported before the signature is decoded, although a single character is not valid base64.
TEST(TokenSegments, MustBeExactlyThree) {
    cg::test::SigningKey key(kKey);
    struct Case {
        std::string token, error;
    } cases[] = {
        {"", "token is malformed: token contains an invalid number of segments"},
        {"abc", "token is malformed: token contains an invalid number of segments"},
        {"a.b", "token is malformed: token contains an invalid number of segments"},
        {"a.b.c.d", "token is malformed: token contains an invalid number of segments"},
        {"...", "token is malformed: token contains an invalid number of segments"},
        {"..", "token is malformed: could not JSON decode header: unexpected end of JSON input"},
        {"e30=.e30.", "token is malformed: could not base64 decode header: illegal base64 data at input byte 3"},
        {"e30.e30=.", "token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
        {"e30.e30.x", "token is unverifiable: signing method (alg) is unspecified"},
    };
    for (const auto& c : cases) {
        const auto r = DecodePayload(c.token);
        ASSERT_FALSE(r.ok()) << c.token;
        EXPECT_EQ(r.error(), c.error) << c.token;
    }
}

TEST(TokenKey, AnUnsetKeyVerifiesAgainstTheEmptyKey) {
    const auto tokens = issue({{.name = "emptyKey", .header = kHs256, .claims = claimsWith(""), .key = ""},
                               {.name = "someKey", .header = kHs256, .claims = claimsWith("")}});
    ASSERT_EQ(tokens.size(), 2u);
    cg::test::SigningKey key(std::nullopt);
    EXPECT_TRUE(DecodePayload(tokens[0]).ok());
    const auto refused = DecodePayload(tokens[1]);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "token signature is invalid: signature is invalid");
}

TEST(TokenKey, TheKeyIsReadAtEachVerification) {
    // Issued once and then checked under two keys, so the change of verdict can come only from the
    // variable.
    const auto tokens = issue({{"t", kHs256, claimsWith("")}});
    ASSERT_EQ(tokens.size(), 1u);
    cg::test::SigningKey key(kKey);
    EXPECT_TRUE(DecodePayload(tokens[0]).ok());
    cg::test::SigningKey::set("rotated");
    EXPECT_FALSE(DecodePayload(tokens[0]).ok());
}

// ---- EncodePayload ----

const char* kVerifier = R"PY(
import sys, json, hmac, hashlib, base64
token = sys.stdin.read()
key = sys.argv[1].encode()
h, p, s = token.split('.')
def dec(x):
    assert '=' not in x
    return base64.urlsafe_b64decode(x + '=' * (-len(x) % 4))
good = hmac.compare_digest(dec(s), hmac.new(key, (h + '.' + p).encode(), hashlib.sha256).digest())
print(dec(h).decode())
print('valid' if good else 'invalid')
print(json.dumps(json.loads(dec(p), object_pairs_hook=lambda pairs: pairs)))
)PY";

// EncodePayload writes the dates it chose back into the claims it is given, so they can be
// compared with the token's content afterwards.
TEST(EncodePayload, MakesATokenThatAnIndependentVerifierAccepts) {
    cg::test::SigningKey key(kKey);
    PayloadClaim claims;
    claims.EncryptedPayload = "00ff:abcd<&>";
    claims.IssuedAt = 5;  // always replaced
    // The clock is read on both sides of the call, because a second may pass during it and an
    // exact value would fail now and then.
    const std::int64_t before = nowSeconds();
    const auto token = EncodePayload(claims);
    const std::int64_t after = nowSeconds();
    ASSERT_TRUE(token.ok()) << token.error();
    ASSERT_TRUE(claims.IssuedAt.has_value());
    EXPECT_GE(*claims.IssuedAt, before);
    EXPECT_LE(*claims.IssuedAt, after);
    // Without a given expiry, the token lasts 86400 seconds, one day, from its issue time.
    EXPECT_EQ(claims.ExpiresAt, *claims.IssuedAt + 86400);
    EXPECT_EQ(token->substr(0, token->find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
    // 32 bytes of HMAC-SHA256 make 43 base64 characters without the padding.
    EXPECT_EQ(token->size() - token->rfind('.') - 1, 43u);

    // The token goes to the script on stdin and the key as its argument. The script stops if a
    // segment contains "=", and otherwise prints the header, the verdict on the signature and the
    // claims.
    const auto out = cg::test::runPython(kVerifier, token.value(), "'" + kKey + "'");
    ASSERT_TRUE(out.has_value());
    const auto lines = cg::test::splitLines(*out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(lines[1], "valid");
    // The script loads the claims as a list of pairs, so this fixes the order of the members as
    // well as their values. It also shows that unset claims such as "nbf" are left out.
    EXPECT_EQ(lines[2], R"([["encryptedPayload", "00ff:abcd<&>"], ["exp", )" + std::to_string(*claims.ExpiresAt) +
                            R"(], ["iat", )" + std::to_string(*claims.IssuedAt) + "]]");

    const auto decoded = DecodePayload(token.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Equal to the claims after encoding, that is with the dates filled in.
    EXPECT_EQ(decoded.value(), claims);
}

TEST(EncodePayload, KeepsAGivenExpiryWhichDecodingThenEnforces) {
    cg::test::SigningKey key(kKey);
    PayloadClaim later;
    later.ExpiresAt = nowSeconds() + 60;
    // Copied first, because EncodePayload may change the object it is given.
    const std::int64_t exp = *later.ExpiresAt;
    const auto accepted = EncodePayload(later);
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(later.ExpiresAt, exp);
    EXPECT_TRUE(DecodePayload(accepted.value()).ok());

    PayloadClaim now;
    // Encoding does not look at whether the date has passed. By the time the token is decoded, the
    // clock has reached this second, which already counts as expired.
    now.ExpiresAt = nowSeconds();
    const auto expired = EncodePayload(now);
    ASSERT_TRUE(expired.ok());
    const auto r = DecodePayload(expired.value());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "token has invalid claims: token is expired");
}

TEST(EncodePayload, WithoutAKeyLogsAndReturnsTheError) {
    // An unset variable and an empty one are treated alike. The log line names the variable, while
    // the returned error has a text of its own.
    for (const std::optional<std::string>& k : {std::optional<std::string>(), std::optional<std::string>("")}) {
        cg::test::SigningKey key(k);
        PayloadClaim claims;
        cg::test::StdoutCapture capture;
        const auto token = EncodePayload(claims);
        // Read before the checks, so that a failure is printed on the restored stdout.
        const auto lines = capture.lines();
        ASSERT_FALSE(token.ok());
        EXPECT_EQ(token.error(), "signing key not available");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" level=error msg=\"JWT_SIGN_KEY environment variable not set\""), std::string::npos)
            << lines[0];
    }
}

// The whole way of a console record: envelope inside the token and back.
class RoundTrip : public testing::TestWithParam<std::string> {};

// The parameter serves both as AES key and as signing key, which is why its length must be 16, 24
// or 32 bytes although the signature would take any length.
TEST_P(RoundTrip, RecordSurvivesEnvelopeAndToken) {
    cg::test::SigningKey key(GetParam());
    cg::types::VncConfig record;
    record.Virtualization = "qemu";
    // Given as a number here while NodePort is given as text. Both are compared at the end, so a
    // change of kind on the way would be noticed.
    record.VmID = cg::json::DynamicValue::number(100);
    record.VncProxyPort = "5900";
    record.VncProxyTicket = "PVEVNC:6650D1E0::abc+/=";
    record.NodeName = "pve1";
    record.NodeUser = "root@pam";
    record.NodePort = cg::json::DynamicValue::text("8006");
    record.NodeUrl = "pve1.example.test";
    // Mixes a two-byte UTF-8 character with quotes, angle brackets and an ampersand, which JSON
    // encoding, encryption and the control-byte filter must all leave intact.
    record.NodePassword = "p\xc3\xa4ss <word> & \"more\"";

    PayloadClaim claims;
    claims.EncryptedPayload = cg::encryption::EncryptMessage(cg::types::encodeVncConfig(record));
    // EncryptMessage reports a refused key by returning an empty string, so this stops the test
    // before an empty payload is signed.
    ASSERT_FALSE(claims.EncryptedPayload.empty());
    const auto token = EncodePayload(claims);
    ASSERT_TRUE(token.ok()) << token.error();

    const auto verified = DecodePayload(token.value());
    ASSERT_TRUE(verified.ok()) << verified.error();
    // Undoes the steps in reverse order: the signature is verified first, then the envelope is
    // opened, then its JSON is read.
    const auto back = cg::types::decodeVncConfig(cg::encryption::DecryptMessage(verified->EncryptedPayload));
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing the encoded texts covers every field that the encoder writes.
    EXPECT_EQ(cg::types::encodeVncConfig(back.value()), cg::types::encodeVncConfig(record));
    EXPECT_EQ(back->VmID, record.VmID);
    EXPECT_EQ(back->NodePort, record.NodePort);
}

// Names the runs Key16, Key24 and Key32 after the key's byte count.
INSTANTIATE_TEST_SUITE_P(KeySizes, RoundTrip,
                         testing::Values("0123456789abcdef", "0123456789abcdef01234567",
                                         "0123456789abcdef0123456789abcdef"),
                         [](const auto& p) { return "Key" + std::to_string(p.param.size()); });

}  // namespace
