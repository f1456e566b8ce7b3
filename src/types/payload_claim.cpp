#include "types/payload_claim.hpp"

#include <cmath>
#include <limits>

#include "json/json_record.hpp"

namespace cg::types {
namespace {

using json::Kind;

// Seconds since the epoch from a float: the value is split into whole seconds
// and nanoseconds (both toward zero) and the resulting instant is truncated to
// its second, so a negative fraction lands on the earlier second. Values beyond
// the 64-bit range saturate instead of overflowing.
std::int64_t secondsFromFloat(double f) {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // 2^63 is one more than the largest int64, hence >=, while -2^63 still fits, hence < below.
    // Casting a double outside that range would be undefined.
    if (f >= kTwo63) return kMax;
    if (f < -kTwo63) return kMin;
    double whole = 0;
    const double fraction = std::modf(f, &whole);
    auto seconds = static_cast<std::int64_t>(whole);
    const auto nanos = static_cast<std::int64_t>(fraction * 1e9);
    if (nanos >= 1000000000 && seconds < kMax) ++seconds;
    // -1.5 splits into -1 and -500000000 ns and becomes -2, while 1.5 stays 1. A fraction below
    // one nanosecond is already gone, so -1.0000000001 stays -1.
    if (nanos < 0 && seconds > kMin) --seconds;
    return seconds;
}

void readDate(std::optional<std::int64_t>& field, const json::Value& value, json::Decoding& decoding) {
    std::string literal;
    switch (value.kind()) {
        case Kind::Null:
            field.reset();
            return;
        case Kind::Number:
            literal = std::string(value.raw());
            break;
        case Kind::String:
            literal = value.text();
            if (!json::isNumberLiteral(literal)) {
                decoding.fail("could not parse NumericData: " + std::string(value.raw()) + " is not a number literal");
                return;
            }
            break;
        default:
            decoding.fail("could not parse NumericData: JSON " + std::string(json::kindName(value.kind())) +
                          " is not a number");
            return;
    }
    const auto f = json::parseNumber(literal);
    if (!f) {
        decoding.fail("could not convert json number value to float: " + literal +
                      " is beyond the range of a 64-bit float");
        return;
    }
    field = secondsFromFloat(*f);
}

// A single string becomes a list of one. Null leaves the field as it is, whereas readDate clears
// it.
void readAudience(std::vector<std::string>& field, const json::Value& value, json::Decoding& decoding) {
    if (value.isNull()) return;
    // Checked before the type, so an out-of-range number is reported as such and not as an invalid
    // claim type.
    if (auto bad = value.firstNumberOutOfRange()) {
        decoding.fail("JSON number " + std::string(*bad) + " is beyond the double range");
        return;
    }
    static const std::string kInvalidType = "invalid type for claim";
    if (value.kind() == Kind::String) {
        field = {value.text()};
        return;
    }
    if (value.kind() != Kind::Array) {
        decoding.fail(kInvalidType);
        return;
    }
    // Collected aside so that a list like ["a", 1] fails without changing the field.
    std::vector<std::string> audience;
    for (const auto& element : value.elements()) {
        if (element.kind() != Kind::String) {
            decoding.fail(kInvalidType);
            return;
        }
        audience.push_back(element.text());
    }
    field = std::move(audience);
}

// Gives readDate the signature the table's callbacks need, with the target field fixed at compile
// time.
template <auto Member>
void dateField(PayloadClaim& c, const json::Value& v, json::Decoding& d) {
    readDate(c.*Member, v, d);
}

const json::Fields<PayloadClaim>& claimFields() {
    static const json::Fields<PayloadClaim> kFields =
        json::Fields<PayloadClaim>("PayloadClaim")
            .text("encryptedPayload", &PayloadClaim::EncryptedPayload)
            .text("iss", &PayloadClaim::Issuer)
            .text("sub", &PayloadClaim::Subject)
            .custom("aud",
                    [](PayloadClaim& c, const json::Value& v, json::Decoding& d) { readAudience(c.Audience, v, d); })
            .custom("exp", dateField<&PayloadClaim::ExpiresAt>)
            .custom("nbf", dateField<&PayloadClaim::NotBefore>)
            .custom("iat", dateField<&PayloadClaim::IssuedAt>)
            .text("jti", &PayloadClaim::ID);
    return kFields;
}

// The leading comma relies on a member already being in the object; encodePayloadClaim ensures
// that by writing encryptedPayload first, even when it is empty.
void appendMember(std::string& out, std::string_view key) {
    out.push_back(',');
    json::appendString(out, key);
    out.push_back(':');
}

void appendText(std::string& out, std::string_view key, const std::string& value) {
    if (value.empty()) return;
    appendMember(out, key);
    json::appendString(out, value);
}

void appendDate(std::string& out, std::string_view key, const std::optional<std::int64_t>& value) {
    if (!value) return;
    appendMember(out, key);
    out += std::to_string(*value);
}

}  // namespace

Result<PayloadClaim> decodePayloadClaim(std::string_view text) { return claimFields().decode(text); }

// The result can differ from the text that was decoded: an audience given as "a" is written as
// ["a"], a date of 1.9 as 1, and empty claims are left out.
std::string encodePayloadClaim(const PayloadClaim& c) {
    std::string out = "{";
    json::appendString(out, "encryptedPayload");
    out.push_back(':');
    json::appendString(out, c.EncryptedPayload);
    appendText(out, "iss", c.Issuer);
    appendText(out, "sub", c.Subject);
    if (!c.Audience.empty()) {
        appendMember(out, "aud");
        out.push_back('[');
        for (std::size_t i = 0; i < c.Audience.size(); ++i) {
            if (i) out.push_back(',');
            json::appendString(out, c.Audience[i]);
        }
        out.push_back(']');
    }
    appendDate(out, "exp", c.ExpiresAt);
    appendDate(out, "nbf", c.NotBefore);
    appendDate(out, "iat", c.IssuedAt);
    appendText(out, "jti", c.ID);
    out.push_back('}');
    return out;
}

}  // namespace cg::types
