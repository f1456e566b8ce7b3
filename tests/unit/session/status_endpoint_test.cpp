/*
 * Fixes the exact JSON text that statusJson builds from a map of nodes and an uptime, key order
 * and number form included.
 */
#include "session/status_endpoint.hpp"

#include <gtest/gtest.h>

namespace {

using cg::session::statusJson;

TEST(StatusJson, EmptyRegistry) { EXPECT_EQ(statusJson({}, 12.5), "{\"activeSockets\":{},\"uptime\":12.5}"); }

TEST(StatusJson, NodesInByteOrderListsInRegistryOrderEmptyListsKept) {
    // Given out of order: "P" (0x50) sorts before "p" (0x70).
    cg::session::ActiveSockets::Map m{{"pve2", {}}, {"pve1", {"100", "101", "100"}}, {"Pve1", {"7"}}};
    EXPECT_EQ(statusJson(m, 3600),
              "{\"activeSockets\":{\"Pve1\":[\"7\"],\"pve1\":[\"100\",\"101\",\"100\"],\"pve2\":[]},\"uptime\":3600}");
}

TEST(StatusJson, TextsUseTheHtmlSafeForm) {
    cg::session::ActiveSockets::Map m{{"<node>&", {"unsupported type"}}};
    // The uptime stays in plain decimals, not 1e-06.
    EXPECT_EQ(statusJson(m, 0.000001),
              "{\"activeSockets\":{\"\\u003cnode\\u003e\\u0026\":[\"unsupported type\"]},\"uptime\":0.000001}");
}

}  // namespace
