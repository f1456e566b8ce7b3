#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace cg::log {

// One value of a log message. Texts join without separators; a blank goes only
// between two neighbouring values that are both not texts (numbers, errors,
// absent values), so "Failed: " + error prints as "Failed: <error text>".
class Value {
public:
    // What the value was before it became text: JSON lines write numbers and
    // switches as JSON numbers and booleans, everything else as a string.
    enum class Kind { Text, Number, Boolean, Error, Nil };

    Value(std::string_view text) : text_(text), kind_(Kind::Text) {}
    Value(const std::string& text) : text_(text), kind_(Kind::Text) {}
    Value(std::string&& text) : text_(std::move(text)), kind_(Kind::Text) {}
    Value(const char* text) : text_(text), kind_(Kind::Text) {}
    Value(bool b) : text_(b ? "true" : "false"), kind_(Kind::Boolean) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
        : text_(std::to_string(n)), kind_(Kind::Number) {}
    Value(double number);
    Value(const std::error_code& ec) : text_(ec.message()), kind_(Kind::Error) {}

    // An error whose text is printed (not a text value for the joining rule).
    static Value error(std::string text) { return Value(std::move(text), Kind::Error); }
    // JSON null, a missing value: prints "<nil>".
    static Value nil() { return Value("<nil>", Kind::Nil); }

    const std::string& text() const { return text_; }
    bool isText() const { return kind_ == Kind::Text; }
    Kind kind() const { return kind_; }

private:
    Value(std::string text, Kind kind) : text_(std::move(text)), kind_(kind) {}
    std::string text_;
    Kind kind_;
};

// Makes one message from several values by the joining rule.
std::string join(std::initializer_list<Value> values);

}  // namespace cg::log
