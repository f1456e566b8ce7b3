/*
 * Formats doubles as short decimal text that reads back to the same value. Both public functions
 * deal with non-finite values and zero first, then split the magnitude into digits and a decimal
 * exponent, and from its size choose exponent or positional form. They differ only in where they
 * switch and in how many exponent digits they pad to.
 */
#include "log/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace cg::log {
namespace {

// The shortest round-trip digits of |value| and the decimal exponent of the
// first digit: value = 0.d1d2d3... * 10^(exponent + 1).
struct ShortestDigits {
    std::string digits;
    int exponent = 0;
};

ShortestDigits shortestDigits(double value) {
    char buf[64];
    // Without a precision argument to_chars yields the shortest digits that round-trip. 12.5 gives
    // "1.25e+01", hence digits "125" and exponent 1. The sign is removed here and put back by the
    // two form functions.
    const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = text.find('e');
    ShortestDigits out;
    for (char c : text.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    // atoi accepts the leading sign, so "+01" reads as 1 and "-05" as -5.
    out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    return out;
}

// d.ddd e±XX, with at least `exponentDigits` exponent digits.
std::string exponentForm(const ShortestDigits& d, bool negative, int exponentDigits) {
    std::string out = negative ? "-" : "";
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    int exp = d.exponent;
    out.push_back(exp < 0 ? '-' : '+');
    exp = std::abs(exp);
    if (exponentDigits == 2 && exp < 10) out.push_back('0');
    out += std::to_string(exp);
    return out;
}

std::string positionalForm(const ShortestDigits& d, bool negative) {
    std::string out = negative ? "-" : "";
    // The three cases by example: 0.00125 (digits 125, exponent -3) has pointAt -2 and gets two
    // zeros after "0."; 3600 (digits 36, pointAt 4) gets two zeros appended; 12.5 (pointAt 2 of 3
    // digits) is split into 12 and 5.
    const int pointAt = d.exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(d.digits.size());
    if (pointAt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointAt), '0');
        out += d.digits;
    } else if (pointAt >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(pointAt - n), '0');
    } else {
        out.append(d.digits, 0, static_cast<std::size_t>(pointAt));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(pointAt));
    }
    return out;
}

std::string nonFinite(double value) {
    if (std::isnan(value)) return "NaN";
    return value > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string formatNumber(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    // signbit is needed because -0.0 compares equal to 0, so a plain comparison would lose its
    // sign.
    const bool negative = std::signbit(value);
    if (value == 0) return negative ? "-0" : "0";
    const auto d = shortestDigits(value);
    // 123456 has exponent 5 and stays positional; 1000000 has exponent 6 and becomes "1e+06".
    if (d.exponent < -4 || d.exponent >= 6) return exponentForm(d, negative, 2);
    return positionalForm(d, negative);
}

std::string formatJsonNumber(double value) {
    if (!std::isfinite(value)) return nonFinite(value);
    const bool negative = std::signbit(value);
    if (value == 0) return negative ? "-0" : "0";
    const double magnitude = std::fabs(value);
    const auto d = shortestDigits(value);
    if (magnitude < 1e-6 || magnitude >= 1e21) return exponentForm(d, negative, 1);  // "1e-7", "1e+21"
    return positionalForm(d, negative);
}

}  // namespace cg::log
