#include "json/json_record.hpp"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "json/json_string.hpp"
#include "json/json_text.hpp"
#include "log/number_format.hpp"

namespace cg::json {
namespace {

// Counts containers open at the same time: the 10000th may open, the next is refused. The error
// text in value() spells the number out, so the two must change together.
constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

bool isDigit(char c) { return isAsciiDigit(static_cast<unsigned char>(c)); }

// The offending byte as a message shows it: 'x' for printable ASCII, else '\xNN'.
std::string quoteByte(char c) {
    // The unsigned copy matters where char is signed: a byte such as 0xC3 would otherwise be
    // negative and the shift below would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if (b == '\'') return "'\\''";
    if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("'\\x") + kHex[b >> 4] + kHex[b & 15] + "'";
}

// One pass over the text that checks its syntax without recursion: containers
// open and close on an explicit stack, so no input can exhaust the call stack.
class Validator {
public:
    explicit Validator(std::string_view text) : s_(text) {}

    // Success when the text is one valid value, which `begin` and `end` then
    // bound; otherwise what is wrong and where.
    Status run(std::size_t& begin, std::size_t& end) {
        // Loop invariant: each pass starts just after one complete value, with stack_ holding the
        // containers still open around it. The text is finished when a value ends while the stack
        // is empty.
        skipSpace();
        begin = pos_;
        if (auto e = value(); !e) return e;
        while (true) {
            // After a complete value: close containers or continue them.
            skipSpace();
            if (stack_.empty()) {
                // Trailing white space was skipped; anything else is an error.
                if (pos_ != s_.size()) return invalid("after the top-level value");
                // valueEnd_ was noted before the trailing space was skipped, so for "  [1] \n" the
                // bounds are 2 and 5 and the value is exactly "[1]".
                end = valueEnd_;
                return {};
            }
            if (atEnd()) return unexpectedEnd();
            const char c = s_[pos_];
            if (stack_.back() == '{') {
                if (c == '}') {
                    ++pos_;
                    closeContainer();
                    continue;
                }
                if (c != ',') return invalid("after an object member (expected ',' or '}')");
                ++pos_;
                skipSpace();
                // A comma commits to another member, so '{"a":1,}' fails here on the '}'. In an
                // array the same role falls to value(), which rejects the ']' of "[1,]".
                if (auto e = keyAndColon(); !e) return e;
            } else {
                if (c == ']') {
                    ++pos_;
                    closeContainer();
                    continue;
                }
                if (c != ',') return invalid("after an array element (expected ',' or ']')");
                ++pos_;
            }
            if (auto e = value(); !e) return e;
        }
    }

private:
    bool atEnd() const { return pos_ >= s_.size(); }
    void skipSpace() {
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
    }
    // Quotes the byte at pos_, so callers must have ruled out the end of the text first and must
    // leave pos_ on the offending byte.
    Status invalid(std::string_view where) const {
        return Status::fail(ErrorKind::Invalid, "invalid character " + quoteByte(s_[pos_]) + " " + std::string(where));
    }
    static Status unexpectedEnd() { return Status::fail(ErrorKind::Invalid, std::string(kUnexpectedEnd)); }
    void closeContainer() {
        // The caller has already moved pos_ past the closing bracket, so pos_ is the end of the
        // container that was just completed.
        stack_.pop_back();
        valueEnd_ = pos_;
    }

    // Reads one value; containers are only opened here and finished by run().
    Status value() {
        while (true) {
            skipSpace();
            if (atEnd()) return unexpectedEnd();
            const char c = s_[pos_];
            if (c == '{' || c == '[') {
                if (stack_.size() >= kMaxDepth)
                    return Status::fail(ErrorKind::Invalid, "JSON nesting deeper than 10000 levels");
                stack_.push_back(c);
                ++pos_;
                skipSpace();
                if (atEnd()) return unexpectedEnd();
                if (s_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    closeContainer();
                    return {};
                }
                if (c == '{') {
                    if (auto e = keyAndColon(); !e) return e;
                }
                continue;  // the first member's value or the first element
            }
            Status e;
            if (c == '"')
                e = string("in a string (control characters must be escaped)");
            else if (c == '-' || isDigit(c))
                e = number();
            else if (c == 't')
                e = literal("true");
            else if (c == 'f')
                e = literal("false");
            else if (c == 'n')
                e = literal("null");
            else
                return invalid("where a value should start");
            if (e) valueEnd_ = pos_;
            return e;
        }
    }

    Status keyAndColon() {
        if (atEnd()) return unexpectedEnd();
        if (s_[pos_] != '"') return invalid("where an object key should start");
        if (auto e = string("in an object key (control characters must be escaped)"); !e) return e;
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        if (s_[pos_] != ':') return invalid("after an object key (expected ':')");
        ++pos_;
        return {};
    }

    Status string(std::string_view controlContext) {
        ++pos_;  // opening quote
        while (true) {
            if (atEnd()) return unexpectedEnd();
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (c < 0x20) return invalid(controlContext);
            if (c != '\\') {
                ++pos_;
                continue;
            }
            ++pos_;
            if (atEnd()) return unexpectedEnd();
            switch (s_[pos_]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    ++pos_;
                    break;
                case 'u':
                    ++pos_;
                    for (int i = 0; i < 4; ++i, ++pos_) {
                        if (atEnd()) return unexpectedEnd();
                        if (hexDigitValue(s_[pos_]) < 0)
                            return invalid("in a \\u escape (expected a hexadecimal digit)");
                    }
                    break;
                default:
                    return invalid("in a string escape");
            }
        }
    }

    Status number() {
        switch (scanNumber(s_, pos_)) {
            case NumberScan::Complete:
                return {};
            case NumberScan::EndOfText:
                return unexpectedEnd();
            case NumberScan::BadIntegerDigit:
                return invalid("in a number");
            case NumberScan::BadFractionDigit:
                return invalid("after the decimal point of a number");
            case NumberScan::BadExponentDigit:
                return invalid("in the exponent of a number");
        }
        return unexpectedEnd();
    }

    Status literal(std::string_view word) {
        for (char expected : word) {
            if (atEnd()) return unexpectedEnd();
            if (s_[pos_] != expected)
                return invalid("in the literal " + std::string(word) + " (expected '" + expected + "')");
            ++pos_;
        }
        return {};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::size_t valueEnd_ = 0;
    std::vector<char> stack_;
};

// In a validated text: the index just past the value that starts at `pos`
// (valueEnd() takes the white space after a number, literal or container along).
std::size_t skipValue(std::string_view s, std::size_t pos) {
    std::size_t end = valueEnd(s, pos);
    while (end > pos && isSpace(s[end - 1])) --end;
    return end;
}

// A number literal beyond the double's range: from_chars refuses both ends;
// strtod in the C locale tells an overflow (infinity) from an underflow (zero).
std::optional<double> parseOutOfRange(std::string_view text) {
    static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    const std::string copy(text);
    const double d = strtod_l(copy.c_str(), nullptr, kCLocale);
    if (std::isinf(d)) return std::nullopt;
    return d;
}

}  // namespace

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::False:
        case Kind::True:
            return "bool";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

Result<Value> parse(std::string_view text) {
    std::size_t begin = 0, end = 0;
    Validator validator(text);
    if (auto valid = validator.run(begin, end); !valid) return valid.failure();
    // The surrounding white space is cut off, so the first byte of the value alone tells its kind.
    return Value(text.substr(begin, end - begin));
}

Kind Value::kind() const {
    switch (raw_[0]) {
        case 'n':
            return Kind::Null;
        case 'f':
            return Kind::False;
        case 't':
            return Kind::True;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        default:
            return Kind::Number;
    }
}

std::string Value::text() const {
    if (kind() != Kind::String) return {};
    return decodeString(raw_);
}

std::optional<double> Value::number() const {
    // An empty result has two causes: the value is not a number, or it is one too large for a
    // double.
    if (kind() != Kind::Number) return std::nullopt;
    return parseNumber(raw_);
}

std::vector<Value::Member> Value::members() const {
    std::vector<Member> out;
    if (kind() != Kind::Object) return out;
    std::size_t pos = skipSpace(raw_, 1);
    while (raw_[pos] != '}') {
        const std::size_t keyEnd = stringEnd(raw_, pos);
        std::string key = decodeString(raw_.substr(pos, keyEnd - pos));
        pos = skipSpace(raw_, keyEnd) + 1;  // past ':'
        pos = skipSpace(raw_, pos);
        const std::size_t valueEnd = skipValue(raw_, pos);
        out.push_back({std::move(key), Value(raw_.substr(pos, valueEnd - pos))});
        pos = skipSpace(raw_, valueEnd);
        if (raw_[pos] == ',') pos = skipSpace(raw_, pos + 1);
    }
    return out;
}

std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    if (kind() != Kind::Array) return out;
    std::size_t pos = skipSpace(raw_, 1);
    while (raw_[pos] != ']') {
        const std::size_t valueEnd = skipValue(raw_, pos);
        out.push_back(Value(raw_.substr(pos, valueEnd - pos)));
        pos = skipSpace(raw_, valueEnd);
        if (raw_[pos] == ',') pos = skipSpace(raw_, pos + 1);
    }
    return out;
}

std::string Value::compact() const {
    std::string out;
    out.reserve(raw_.size());
    std::size_t pos = 0;
    while (pos < raw_.size()) {
        const char c = raw_[pos];
        if (isSpace(c)) {
            ++pos;
        } else if (c == '"') {
            const std::size_t end = stringEnd(raw_, pos);
            out += cg::toValidUtf8(raw_.substr(pos, end - pos));
            pos = end;
        } else {
            out.push_back(c);
            ++pos;
        }
    }
    return out;
}

std::optional<std::string_view> Value::firstNumberOutOfRange() const {
    std::size_t pos = 0;
    while (pos < raw_.size()) {
        const char c = raw_[pos];
        if (c == '"') {
            pos = stringEnd(raw_, pos);
        } else if (c == '-' || isDigit(c)) {
            const std::size_t end = skipValue(raw_, pos);
            const auto literal = raw_.substr(pos, end - pos);
            if (!parseNumber(literal)) return literal;
            pos = end;
        } else {
            ++pos;
        }
    }
    return std::nullopt;
}

bool isNumberLiteral(std::string_view text) {
    std::size_t end = 0;
    return scanNumber(text, end) == NumberScan::Complete && end == text.size();
}

std::optional<double> parseNumber(std::string_view text) {
    // from_chars alone is too lenient: it also takes "inf", "nan", "01" and "1.", none of which is
    // a JSON number.
    if (!isNumberLiteral(text)) return std::nullopt;
    double d = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) return parseOutOfRange(text);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return d;
}

void appendString(std::string& out, std::string_view text) { cg::json::appendJsonString(out, text); }

void appendNumber(std::string& out, double value) {
    // JSON has no spelling for NaN or the infinities, so they are written as null and cannot be
    // told from an absent value afterwards.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    out += log::formatJsonNumber(value);
}

void appendDynamic(std::string& out, const DynamicValue& value) {
    switch (value.kind()) {
        case DynamicValue::Kind::Absent:
            out += "null";
            break;
        case DynamicValue::Kind::Number:
            appendNumber(out, value.asNumber());
            break;
        case DynamicValue::Kind::Text:
            appendString(out, value.asText());
            break;
        case DynamicValue::Kind::Other:
            out += value.asText();
            break;
    }
}

void Decoding::mismatch(Kind got, std::string_view fieldType) {
    mismatchText("JSON " + std::string(kindName(got)) + " cannot be stored in " + std::string(fieldType) + " field " +
                 path());
}

void Decoding::mismatchText(std::string text) {
    // Only the first mismatch is kept; later ones are dropped, so the report names the earliest
    // field. Recording one does not stop the caller.
    if (!mismatch_) mismatch_ = std::move(text);
}

void Decoding::fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
}

Status Decoding::status() const {
    // A failure outranks a mismatch, even one that was recorded earlier.
    if (failure_) return Status::fail(ErrorKind::Invalid, *failure_);
    if (mismatch_) return Status::fail(ErrorKind::Invalid, *mismatch_);
    return {};
}

std::string Decoding::path() const {
    std::string out;
    // Joins the current path_ entries from first to last with dots; an empty path_ gives an empty
    // text.
    for (const auto& p : path_) {
        if (!out.empty()) out.push_back('.');
        out += p;
    }
    return out;
}

void readText(std::string& field, const Value& value, Decoding& decoding) {
    switch (value.kind()) {
        case Kind::String:
            field = value.text();
            break;
        case Kind::Null:
            break;
        default:
            decoding.mismatch(value.kind(), "string");
    }
}

void readDynamic(DynamicValue& field, const Value& value, Decoding& decoding) {
    switch (value.kind()) {
        case Kind::Null:
            field = DynamicValue();
            return;
        case Kind::String:
            field = DynamicValue::text(value.text());
            return;
        case Kind::Number:
            if (auto n = value.number()) {
                field = DynamicValue::number(*n);
                return;
            }
            break;
        default:
            if (!value.firstNumberOutOfRange()) {
                field = DynamicValue::other(value.compact());
                return;
            }
    }
    decoding.mismatchText("JSON number " + std::string(*value.firstNumberOutOfRange()) +
                          " is beyond the double range (field " + decoding.path() + ")");
}

}  // namespace cg::json
