#include "json/dynamic_value.hpp"

#include <cmath>
#include <cstdio>

namespace cg::json {

std::string ConvertToString(const DynamicValue& value) {
    switch (value.kind()) {
        case DynamicValue::Kind::Text:
            return value.asText();
        case DynamicValue::Kind::Number: {
            const double n = value.asNumber();
            if (std::isnan(n)) return "NaN";
            if (std::isinf(n)) return n > 0 ? "+Inf" : "-Inf";
            // glibc prints the exact decimal value of the double and rounds an
            // exact half to the even neighbour; "%.0f" never uses an exponent.
            // The largest double has 309 digits.
            char buf[320];
            const int len = std::snprintf(buf, sizeof buf, "%.0f", n);
            return std::string(buf, static_cast<std::size_t>(len));
        }
        case DynamicValue::Kind::Absent:
        case DynamicValue::Kind::Other:
            break;
    }
    return "unsupported type";
}

log::Value toLogValue(const DynamicValue& value) {
    switch (value.kind()) {
        case DynamicValue::Kind::Text:
            return log::Value(value.asText());
        case DynamicValue::Kind::Number:
            return log::Value(value.asNumber());
        case DynamicValue::Kind::Other:
            return log::Value::error(value.asText());
        case DynamicValue::Kind::Absent:
            break;
    }
    return log::Value::nil();
}

}  // namespace cg::json
