// Arbitrary bytes as the start of a connection that must begin with a PROXY
// protocol header. Beyond memory errors it checks the promises readers rely
// on: a header is never longer than the bytes or the limit; the verdict on a
// header does not change with bytes that follow it; and while more is asked
// for, every byte so far may be taken off the socket (a beginning of a header
// never reads as a complete or an invalid one that differs from the whole).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/proxy_header.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cg::http::parseProxyHeader;
    using State = cg::http::ProxyHeader::State;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto whole = parseProxyHeader(in);
    if (whole.state == State::Complete) {
        check(whole.size > 0 && whole.size <= in.size() && whole.size <= cg::http::kMaxProxyHeader);
        // The header alone reads the same.
        const auto alone = parseProxyHeader(in.substr(0, whole.size));
        check(alone.state == State::Complete && alone.size == whole.size && alone.source == whole.source);
    }
    if (whole.state == State::Incomplete) check(in.size() < cg::http::kMaxProxyHeader);
    // Every shorter beginning either already fails or asks for more; none is
    // complete before the header's end.
    const std::size_t end = whole.state == State::Complete ? whole.size : in.size();
    for (std::size_t n = 0; n < end; ++n) {
        const auto part = parseProxyHeader(in.substr(0, n));
        check(part.state != State::Complete);
        if (whole.state != State::Invalid) check(part.state == State::Incomplete);
    }
    return 0;
}
