// Feeds arbitrary bytes to the recording reader (files an operator hands to
// `consolegatectl recording`) and to the VNC handshake rule (bytes a browser
// sends). The reader must stop at a record boundary it can stand behind: what
// it read whole reads the same again from exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "recording/client_handshake.hpp"
#include "recording/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)cg::recording::isNormalPhaseClientMessage(std::span<const char>(input.data(), input.size()));

    std::size_t messages = 0, bytes = 0;
    const auto reading = cg::recording::readRecording(input, [&](const cg::recording::Record& r) {
        if (r.payload.size() > r.length || (!r.withheld() && r.payload.size() != r.length)) std::abort();
        ++messages;
        bytes += r.length;
    });
    if (!reading.ok()) return 0;
    if (reading->wholeBytes > size) std::abort();
    std::size_t again = 0;
    const auto prefix = cg::recording::readRecording(input.substr(0, reading->wholeBytes),
                                                     [&](const cg::recording::Record&) { ++again; });
    if (!prefix.ok() || again != messages) std::abort();
    if (reading->bytes[0] + reading->bytes[1] != bytes) std::abort();
    return 0;
}
