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
    Value(std::string_view text) : text_(text), isText_(true) {}
    Value(const std::string& text) : text_(text), isText_(true) {}
    Value(std::string&& text) : text_(std::move(text)), isText_(true) {}
    Value(const char* text) : text_(text), isText_(true) {}
    Value(bool b) : text_(b ? "true" : "false"), isText_(false) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) : text_(std::to_string(n)), isText_(false) {}
    Value(double number);
    Value(const std::error_code& ec) : text_(ec.message()), isText_(false) {}

    // An error whose text is printed (not a text value for the joining rule).
    static Value error(std::string text) { return Value(std::move(text), false); }
    // JSON null, a missing value: prints "<nil>".
    static Value nil() { return Value("<nil>", false); }

    const std::string& text() const { return text_; }
    bool isText() const { return isText_; }

private:
    Value(std::string text, bool isText) : text_(std::move(text)), isText_(isText) {}
    std::string text_;
    bool isText_;
};

// Makes one message from several values by the joining rule.
std::string join(std::initializer_list<Value> values);

}  // namespace cg::log
