#pragma once

#include <string>

namespace cg::log {

// A double in the shortest decimal form that reads back to the same value, as a
// log message shows it: exponent form when the decimal exponent is below -4 or
// at least 6 ("1e+06", "1.234567e+06", "123456", "1e-05").
std::string formatNumber(double value);

// A double as a JSON number: shortest form, no exponent from 1e-6 up to below
// 1e21 ("3600", "12.5"), exponent form outside that range ("1e+21", "1e-7").
std::string formatJsonNumber(double value);

}  // namespace cg::log
