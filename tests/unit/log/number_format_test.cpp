/*
 * Sets out how a double is printed in a log message and as a JSON number, with both expected texts
 * side by side in one table. Each row runs through both functions, and the values that JSON cannot
 * express are checked separately for the message form.
 */
#include "log/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct NumberCase {
    double value;
    const char* message;  // as a log message prints it
    const char* json;     // as a JSON number
};

class NumberFormat : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormat, MessageAndJsonForms) {
    const auto& c = GetParam();
    EXPECT_EQ(cg::log::formatNumber(c.value), c.message) << c.value;
    EXPECT_EQ(cg::log::formatJsonNumber(c.value), c.json) << c.value;
}

// The rows sit around the points where the notation changes. Messages turn to exponents at 1000000
// and at 0.00001, with at least two exponent digits. JSON stays in plain digits up to 1e20 and
// down to 0.000001, and then writes 1e-7 without a leading zero. The sum 0.1 + 0.2 needs all 17
// digits to read back as the same double.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFormat,
    testing::Values(NumberCase{0, "0", "0"}, NumberCase{-0.0, "-0", "-0"}, NumberCase{100, "100", "100"},
                    NumberCase{100.5, "100.5", "100.5"}, NumberCase{123456, "123456", "123456"},
                    NumberCase{999999, "999999", "999999"}, NumberCase{1000000, "1e+06", "1000000"},
                    NumberCase{1234567, "1.234567e+06", "1234567"}, NumberCase{0.0001, "0.0001", "0.0001"},
                    NumberCase{0.00001, "1e-05", "0.00001"}, NumberCase{0.000001, "1e-06", "0.000001"},
                    NumberCase{0.0000001, "1e-07", "1e-7"}, NumberCase{1e21, "1e+21", "1e+21"},
                    NumberCase{1e20, "1e+20", "100000000000000000000"},
                    NumberCase{3600.123456789, "3600.123456789", "3600.123456789"}, NumberCase{12.5, "12.5", "12.5"},
                    NumberCase{-1.5e-10, "-1.5e-10", "-1.5e-10"},
                    NumberCase{0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
                    NumberCase{1e100, "1e+100", "1e+100"}, NumberCase{-123456789, "-1.23456789e+08", "-123456789"},
                    NumberCase{5e-324, "5e-324", "5e-324"}));

// Infinity carries its sign even when positive, while NaN has none.
TEST(NumberFormat, NonFiniteValues) {
    EXPECT_EQ(cg::log::formatNumber(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(cg::log::formatNumber(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(cg::log::formatNumber(std::nan("")), "NaN");
}

}  // namespace
