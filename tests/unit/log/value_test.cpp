/*
 * Checks how join builds one message from mixed values: a blank goes between two neighbours when
 * neither is a text, and nowhere else.
 */
#include "log/value.hpp"

#include <gtest/gtest.h>

namespace {

using cg::log::join;
using cg::log::Value;

TEST(Join, TextsRunTogether) {
    EXPECT_EQ(join({"Failed decoding VNC config", "unexpected end of JSON input"}),
              "Failed decoding VNC configunexpected end of JSON input");
}

TEST(Join, NumbersBetweenTextsGetNoBlank) {
    EXPECT_EQ(join({"Starting VNC Proxy for ", 100.0, " on ", "pve1"}), "Starting VNC Proxy for 100 on pve1");
    EXPECT_EQ(join({"Starting VNC Proxy for ", 1000000.0, " on ", "pve1"}), "Starting VNC Proxy for 1e+06 on pve1");
}

TEST(Join, BlankOnlyBetweenTwoNonTexts) {
    // Blanks fall between 1 and 2, 3 and nil, and nil and the error; the texts "x" and "y"
    // suppress them on their sides.
    EXPECT_EQ(join({1, 2, "x", 3, Value::nil(), Value::error("boom"), "y"}), "1 2x3 <nil> boomy");
    EXPECT_EQ(join({Value::error("a"), Value::error("b")}), "a b");
    EXPECT_EQ(join({true, false}), "true false");
}

TEST(Join, ErrorAfterTextHasNoBlank) {
    EXPECT_EQ(join({"Failed authenticating to PVE: ", Value::error("connection refused")}),
              "Failed authenticating to PVE: connection refused");
    EXPECT_EQ(join({"Error connecting to PVE WebSocket:", Value::error("websocket: bad handshake")}),
              "Error connecting to PVE WebSocket:websocket: bad handshake");
}

TEST(Join, EmptyTextsStillCountAsTexts) {
    // The empty text prints nothing but still separates the numbers, so the result is "12" and not
    // "1 2".
    EXPECT_EQ(join({1, "", 2}), "12");
    EXPECT_EQ(join({}), "");
}

}  // namespace
