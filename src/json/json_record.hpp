#pragma once

// Strict JSON reading (RFC 8259) and binding of object members to the fields of
// a plain record, shared by every JSON record of the service (the console
// record, the token claims, the Proxmox answers).
//
// Usage:
//
//   struct TicketData { std::string Ticket; DynamicValue Port; };
//   struct TicketAnswer { TicketData Data; };
//
//   const json::Fields<TicketData> dataFields =
//       json::Fields<TicketData>("TicketData")
//           .text("ticket", &TicketData::Ticket)
//           .dynamic("port", &TicketData::Port);
//   const json::Fields<TicketAnswer> answerFields =
//       json::Fields<TicketAnswer>("TicketAnswer").record("data", &TicketAnswer::Data, dataFields);
//
//   Result<TicketAnswer> answer = answerFields.decode(body);  // error text on failure
//
// The rules `decode` applies:
// - The text holds exactly one JSON value with optional white space around it;
//   the whole text is checked for syntax before anything is stored, so a syntax
//   error always wins over a type mismatch. Nesting deeper than 10000 levels is
//   refused.
// - The top-level value must be an object; `null` yields the default record.
// - A key selects the field whose name equals it exactly; failing that, the field
//   whose name equals it without regard to letter case. Case folding is the
//   Unicode simple folding, which for the ASCII field names used here means ASCII
//   case plus two non-ASCII letters that fold onto ASCII ones: U+212A KELVIN SIGN
//   (k) and U+017F LATIN SMALL LETTER LONG S (s). Keys are compared after their
//   escapes are decoded.
// - Keys that select no field are skipped (their value is still syntax-checked).
// - A key given twice: the last one wins. A nested record receiving a second
//   object merges it into what the first one set.
// - Strings: escapes decoded; invalid UTF-8 bytes and unpaired surrogate escapes
//   become U+FFFD.
// - text fields take strings; null leaves them unchanged; anything else is a
//   type mismatch. dynamic fields take a number (nearest double), a string, null
//   (absent) or anything else (Other, kept as compact JSON text). A number beyond
//   the double range is a type mismatch (also inside an Other value). record
//   fields take an object or null (unchanged).
// - A type mismatch does not stop the decoding; the first one is reported after
//   the whole text has been read. A custom field may instead fail the decoding at
//   once (Decoding::fail), which then wins over an earlier mismatch.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/key_folding.hpp"
#include "common/result.hpp"
#include "json/dynamic_value.hpp"

namespace cg::json {

enum class Kind { Null, False, True, Number, String, Array, Object };

// "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(Kind kind);

// One JSON value inside a text that has passed parse(): a view of its exact
// source text. The text must outlive the view.
class Value {
public:
    struct Member;

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }
    // The value's source text, without surrounding white space.
    std::string_view raw() const { return raw_; }

    // String: the decoded text (empty for other kinds).
    std::string text() const;
    // Number: the nearest double; nothing when it lies beyond the double range
    // (a value too small for the range reads as zero). Nothing for other kinds.
    std::optional<double> number() const;
    // Object: the members in text order (empty for other kinds).
    std::vector<Member> members() const;
    // Array: the elements in order (empty for other kinds).
    std::vector<Value> elements() const;
    // The value's JSON text without insignificant white space; strings keep
    // their escapes, invalid UTF-8 inside them becomes U+FFFD.
    std::string compact() const;
    // The source text of the first number anywhere inside this value that lies
    // beyond the double range.
    std::optional<std::string_view> firstNumberOutOfRange() const;

private:
    friend Result<Value> parse(std::string_view);
    explicit Value(std::string_view raw) : raw_(raw) {}
    std::string_view raw_;
};

struct Value::Member {
    std::string key;  // decoded
    Value value;
};

// Checks `text` (one JSON value, optional white space around it) and returns a
// view of its value, or the syntax error ("unexpected end of JSON input",
// "invalid character 'x' ...").
Result<Value> parse(std::string_view text);

// True when `text` is exactly one JSON number literal ("-12.5e3", not "+1",
// "01", "1." or " 1").
bool isNumberLiteral(std::string_view text);

// `text` as a double, correctly rounded; nothing when it is not a number
// literal or lies beyond the double range (tiny values read as zero).
std::optional<double> parseNumber(std::string_view text);

// Appends `text` as a JSON string: <, > and & as \u003c, \u003e and \u0026,
// U+2028 and U+2029 escaped, control characters escaped (\b \f \n \r \t short),
// invalid UTF-8 bytes as \ufffd.
void appendString(std::string& out, std::string_view text);
// Appends a JSON number in its shortest form ("3600", "12.5", "1e+21", "1e-7");
// a value that JSON cannot hold (NaN, infinities) is written as null.
void appendNumber(std::string& out, double value);
// Appends a dynamic value: text as a string, number as a number, absent as null,
// Other as its JSON text.
void appendDynamic(std::string& out, const DynamicValue& value);

// State of one decoding: where in the record it is (for messages), the first
// type mismatch, and a failure that ends it.
class Decoding {
public:
    explicit Decoding(std::string recordName) { path_.push_back(std::move(recordName)); }

    // Records a type mismatch for the field currently being read: "JSON number
    // cannot be stored in string field VncConfig.vncProxyPort".
    void mismatch(Kind got, std::string_view fieldType);
    // Records a free-text type mismatch (the first one counts).
    void mismatchText(std::string text);
    // Ends the decoding with `text` as its error.
    void fail(std::string text);

    bool failed() const { return failure_.has_value(); }
    // What ends the decoding: the failure, else the first mismatch.
    Status status() const;
    // "VncConfig.vncProxyPort".
    std::string path() const;

    void enter(std::string name) { path_.push_back(std::move(name)); }
    void leave() { path_.pop_back(); }

private:
    std::vector<std::string> path_;
    std::optional<std::string> mismatch_;
    std::optional<std::string> failure_;
};

// Reads a value into a text field: string sets it, null leaves it, else mismatch.
void readText(std::string& field, const Value& value, Decoding& decoding);
// Reads a value into a dynamic field (see the rules above).
void readDynamic(DynamicValue& field, const Value& value, Decoding& decoding);

// The fields of a record and how each takes its JSON value.
template <class Record>
class Fields {
public:
    using Reader = std::function<void(Record&, const Value&, Decoding&)>;

    explicit Fields(std::string recordName) : recordName_(std::move(recordName)) {}

    Fields& text(std::string name, std::string Record::*member) {
        return custom(std::move(name), [member](Record& r, const Value& v, Decoding& d) { readText(r.*member, v, d); });
    }
    Fields& dynamic(std::string name, DynamicValue Record::*member) {
        return custom(std::move(name),
                      [member](Record& r, const Value& v, Decoding& d) { readDynamic(r.*member, v, d); });
    }
    template <class Sub>
    Fields& record(std::string name, Sub Record::*member, Fields<Sub> sub) {
        return custom(std::move(name), [member, sub = std::move(sub)](Record& r, const Value& v, Decoding& d) {
            sub.bind(r.*member, v, d);
        });
    }
    // A field with its own reading rule; it may call d.mismatch* or d.fail.
    Fields& custom(std::string name, Reader reader) {
        std::string folded = foldKey(name);
        fields_.push_back({std::move(name), std::move(folded), std::move(reader)});
        return *this;
    }

    const std::string& recordName() const { return recordName_; }

    // Reads an object's members into `record`; null leaves it unchanged; any
    // other kind is a mismatch.
    void bind(Record& record, const Value& value, Decoding& decoding) const {
        if (value.isNull()) return;
        if (value.kind() != Kind::Object) {
            decoding.mismatch(value.kind(), recordName_);
            return;
        }
        for (const auto& member : value.members()) {
            const Field* field = find(member.key);
            if (!field) continue;
            decoding.enter(field->name);
            field->reader(record, member.value, decoding);
            decoding.leave();
            if (decoding.failed()) return;
        }
    }

    // Decodes a whole JSON text into a fresh record.
    Result<Record> decode(std::string_view text) const {
        auto parsed = parse(text);
        if (!parsed) return parsed.failure();
        Record record{};
        Decoding decoding(recordName_);
        const Value& top = parsed.value();
        if (!top.isNull() && top.kind() != Kind::Object) {
            decoding.mismatchText("JSON " + std::string(kindName(top.kind())) + " cannot be decoded into record " +
                                  recordName_);
        } else {
            bind(record, top, decoding);
        }
        if (auto status = decoding.status(); !status) return status.failure();
        return record;
    }

private:
    struct Field {
        std::string name;
        std::string folded;
        Reader reader;
    };

    const Field* find(const std::string& key) const {
        for (const auto& f : fields_)
            if (f.name == key) return &f;
        const std::string folded = foldKey(key);
        for (const auto& f : fields_)
            if (f.folded == folded) return &f;
        return nullptr;
    }

    std::string recordName_;
    std::vector<Field> fields_;
};

}  // namespace cg::json
