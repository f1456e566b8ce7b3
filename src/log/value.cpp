/*
 * Formats doubles through formatNumber and joins values by comparing each with the one before: 1,
 * 2, "x", 3 gives "1 2x3".
 */
#include "log/value.hpp"

#include "log/number_format.hpp"

namespace cg::log {

Value::Value(double number) : text_(formatNumber(number)), kind_(Kind::Number) {}

std::string join(std::initializer_list<Value> values) {
    std::string out;
    const Value* previous = nullptr;
    for (const auto& v : values) {
        if (previous && !previous->isText() && !v.isText()) out.push_back(' ');
        out += v.text();
        previous = &v;
    }
    return out;
}

}  // namespace cg::log
