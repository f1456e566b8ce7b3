// The relay's hot path, held to what it costs today: operator new calls and
// bytes, OpenSSL's allocations and system calls per relayed message on the I/O
// thread that runs a console's two relays (the counting is relay_counts.cpp's,
// shared with ws_relay_counts_bench). These are counts, not times: a change
// that adds an allocation or a system call per message fails here, however
// fast the machine.
#include "relay_counts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace {

using cg::counts::Case;

struct Ceiling {
    Case what;
    bool tls;
    int messages;  // round trips for Small
    double news, newBytes, sslAllocs, syscalls;
};

std::ostream& operator<<(std::ostream& o, const Ceiling& c) {
    return o << cg::counts::caseName(c.what) << (c.tls ? " over TLS" : " over TCP");
}

// Today's counts per message (ws_relay_counts_bench; bench/RESULTS.md has the table)
// with a small headroom, and why:
//
// - Small round trips go in lock step, so their counts are exact: no allocation,
//   2 OpenSSL allocations per message over TLS (record processing), and 4 system
//   calls per message: over TCP the recv of the message, the recv that finds
//   the socket empty, send and epoll_wait; over TLS the browser's side is the
//   same and the node's side has no empty recv (it waits for readiness first)
//   but an epoll_ctl (that wait re-arms the descriptor). A race can only save a
//   call (an answer already there when the read starts). The headroom, 0.01
//   allocations and 0.1 calls per message, is for the odd wake-up of the
//   quiet-buffer sweep timer; one call or allocation more per message (or per
//   round trip, 0.5 per message) is far beyond it.
// - Large messages (64 KiB) depend on how far the reader is behind the writer:
//   a read buffer goes back to its small size whenever the reader has caught
//   up (today 0.02-0.3 allocations of about 64 KiB per message; on a loaded
//   machine up to one per message), and how many bytes one recv finds varies.
//   So these ceilings are 1 allocation and 96 KiB per message, about 1.5x
//   today's system calls and 10% more OpenSSL allocations (one per record or
//   so, and records are what they are): they catch an allocation or a system
//   call per frame (16 per message up) or per record (4 or 5 per message),
//   not a single extra call per message, which the small cases catch.
const Ceiling kCeilings[] = {
    // case            tls    messages  new   new bytes  OpenSSL  syscalls
    {Case::Small, false, 2000, 0.01, 16, 0.01, 4.1},         {Case::Small, true, 2000, 0.01, 16, 2.2, 4.1},
    {Case::LargeDown, false, 300, 1.0, 96 << 10, 0.01, 4.5}, {Case::LargeDown, true, 300, 1.0, 96 << 10, 5.5, 12.0},
    {Case::LargeUp, false, 300, 1.0, 96 << 10, 0.01, 5.5},   {Case::LargeUp, true, 300, 1.0, 96 << 10, 16.5, 10.5},
};

class RelayCounts : public ::testing::TestWithParam<Ceiling> {
protected:
    static void SetUpTestSuite() { harness = new cg::counts::Harness(); }
    static void TearDownTestSuite() {
        delete harness;
        harness = nullptr;
    }
    static cg::counts::Harness* harness;
};
cg::counts::Harness* RelayCounts::harness = nullptr;

TEST_P(RelayCounts, StayWithinTodaysCounts) {
    const Ceiling& c = GetParam();
    if (c.tls) {
        ASSERT_TRUE(cg::counts::countingOpenSsl()) << "OpenSSL allocated before the counting was installed";
    }
    const cg::counts::PerMessage m = harness->measure(c.what, c.tls, c.messages);
    // Printed whatever the outcome, so that a reader can lower a ceiling after a gain.
    std::printf("%s %s per message: new %.3f calls %.1f bytes, OpenSSL allocs %.3f, syscalls %.3f (%s)\n",
                cg::counts::caseName(c.what), c.tls ? "TLS" : "TCP", m.news, m.newBytes, m.sslAllocs, m.syscalls(),
                m.byKind().c_str());
    EXPECT_LE(m.news, c.news);
    EXPECT_LE(m.newBytes, c.newBytes);
    EXPECT_LE(m.sslAllocs, c.sslAllocs);
    EXPECT_LE(m.syscalls(), c.syscalls) << m.byKind();
}

std::string caseTestName(const ::testing::TestParamInfo<Ceiling>& info) {
    static const char* const names[] = {"Small", "LargeDown", "LargeUp"};
    return std::string(names[static_cast<int>(info.param.what)]) + (info.param.tls ? "Tls" : "Tcp");
}

INSTANTIATE_TEST_SUITE_P(PerMessage, RelayCounts, ::testing::ValuesIn(kCeilings), caseTestName);

}  // namespace
