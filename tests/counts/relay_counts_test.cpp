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
    double news, newBytes, sslAllocs, syscalls, transfers;
};

std::ostream& operator<<(std::ostream& o, const Ceiling& c) {
    return o << cg::counts::caseName(c.what) << (c.tls ? " over TLS" : " over TCP");
}

// Today's counts per message (ws_relay_counts_bench; bench/RESULTS.md has the table)
// with a small headroom, and why:
//
// - Small round trips go in lock step, so their counts are exact: no allocation,
//   2 OpenSSL allocations per message over TLS (record processing), and 3 system
//   calls per message, over TCP and TLS alike: the recv of the message, its
//   send and the epoll_wait that reports the next one. A recv that comes up
//   short leaves the next read waiting for input with no call of its own (no
//   recv that finds the socket empty, no re-arming epoll_ctl). A race can only
//   save a call (an answer already there when the read starts). The headroom,
//   0.01 allocations and 0.1 calls per message, is for the odd wake-up of the
//   quiet-buffer sweep timer; one call or allocation more per message (or per
//   round trip, 0.5 per message) is far beyond it.
// - Large messages (64 KiB): a reader keeps its grown buffer while messages
//   stay large, so they cost no allocation (today 0.00). Over TLS a write's
//   records go out in one send, so large up costs 1 send and 1 recv per
//   message. Down, OpenSSL takes up to four records per recv from the node,
//   but the node's peer here writes each record in a send of its own (as a
//   node's OpenSSL does): a reader that keeps ahead of it takes 1.6 recv per
//   message (4.4 calls in all); one that catches up with it every record
//   waits for each (a recv and an epoll_wait per record, about 11 calls; with
//   a re-arming epoll_ctl per wait, as before, 15.5 were seen in a full make
//   bench run on two busy processors). So large down over TLS has the loose
//   ceilings of that case, one recv per record and its wait; the other large
//   cases are held to about 1.5x today's calls. All: 0.05 allocations and
//   8 KiB per message (an allocation for every twentieth message fails) and
//   10% more OpenSSL allocations (one per record or so, and records are what
//   they are). They catch a send per record (5 per message up), a regrown
//   buffer per message, or more than a recv per record down; the small cases
//   catch a single extra call.
const Ceiling kCeilings[] = {
    // case          tls    messages  new   new bytes  OpenSSL  syscalls  transfers
    {Case::Small, false, 2000, 0.01, 16, 0.01, 3.1, 2.1},
    {Case::Small, true, 2000, 0.01, 16, 2.2, 3.1, 2.1},
    {Case::LargeDown, false, 300, 0.05, 8 << 10, 0.01, 4.5, 3.0},
    {Case::LargeDown, true, 300, 0.05, 8 << 10, 5.5, 13.0, 6.5},
    {Case::LargeUp, false, 300, 0.05, 8 << 10, 0.01, 4.5, 3.0},
    {Case::LargeUp, true, 300, 0.05, 8 << 10, 16.5, 4.5, 3.0},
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
    std::printf(
        "%s %s per message: new %.3f calls %.1f bytes, OpenSSL allocs %.3f, syscalls %.3f, transfers %.3f (%s)\n",
        cg::counts::caseName(c.what), c.tls ? "TLS" : "TCP", m.news, m.newBytes, m.sslAllocs, m.syscalls(),
        m.transfers(), m.byKind().c_str());
    EXPECT_LE(m.news, c.news);
    EXPECT_LE(m.newBytes, c.newBytes);
    EXPECT_LE(m.sslAllocs, c.sslAllocs);
    EXPECT_LE(m.syscalls(), c.syscalls) << m.byKind();
    EXPECT_LE(m.transfers(), c.transfers) << m.byKind();
}

std::string caseTestName(const ::testing::TestParamInfo<Ceiling>& info) {
    static const char* const names[] = {"Small", "LargeDown", "LargeUp"};
    return std::string(names[static_cast<int>(info.param.what)]) + (info.param.tls ? "Tls" : "Tcp");
}

INSTANTIATE_TEST_SUITE_P(PerMessage, RelayCounts, ::testing::ValuesIn(kCeilings), caseTestName);

}  // namespace
