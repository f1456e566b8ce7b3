#pragma once

#include <string>
#include <utility>

#include "log/value.hpp"

namespace cg::json {

// A JSON value whose kind is only known at run time: absent (null or missing),
// a number (a double), a text, or anything else (true, false, a list, an
// object: only its existence matters; its JSON text is kept for log messages).
class DynamicValue {
public:
    enum class Kind { Absent, Number, Text, Other };

    DynamicValue() = default;
    static DynamicValue number(double n) { return DynamicValue(Kind::Number, n, {}); }
    static DynamicValue text(std::string t) { return DynamicValue(Kind::Text, 0, std::move(t)); }
    static DynamicValue other(std::string jsonText) { return DynamicValue(Kind::Other, 0, std::move(jsonText)); }

    Kind kind() const { return kind_; }
    bool isAbsent() const { return kind_ == Kind::Absent; }
    double asNumber() const { return number_; }
    // The text of a Text value, or the JSON text of an Other value.
    const std::string& asText() const { return text_; }

    friend bool operator==(const DynamicValue&, const DynamicValue&) = default;

private:
    DynamicValue(Kind k, double n, std::string t) : kind_(k), number_(n), text_(std::move(t)) {}
    Kind kind_ = Kind::Absent;
    double number_ = 0;
    std::string text_;
};

// Number -> nearest integer (exact halves to even), no fraction, no exponent,
// sign kept ("-0"); text -> unchanged; absent or other -> "unsupported type".
std::string ConvertToString(const DynamicValue& value);

// The value as a log message prints it: a text unchanged (a text value for the
// joining rule), a number in its shortest form, absent as <nil>.
log::Value toLogValue(const DynamicValue& value);

}  // namespace cg::json
