// Throughput of the frame codec's per-byte work, beside memcpy of the same size
// measured in the same run:
//   ParseUnmask    header parse + unmask in place (a browser frame as read)
//   ReaderMessage  the reader's whole path: bytes copied in as a receive would,
//                  parsed, unmasked, handed out as a message
//   MaskFrames     a message cut into masked 4096-byte frames written to memory
//                  (the Proxmox side's write, fresh key per frame)
// After the runs a table gives each one's speed as a fraction of memcpy's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ws/connection.hpp"
#include "ws/frame.hpp"
#include "ws/frame_reader.hpp"

namespace {

using namespace cg::ws;

const std::vector<std::int64_t> kSizes = {64, 4 << 10, 64 << 10, 1 << 20};

std::string maskedFrame(std::size_t size) {
    std::string payload(size, 'v');
    const MaskKey key{0x11, 0x22, 0x33, 0x44};
    std::string frame(frameHeaderSize(size, true) + size, '\0');
    writeMaskedFrame(frame.data(), true, Opcode::Binary, payload.data(), size, key);
    return frame;
}

void Memcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<char> src(size, 'a'), dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ParseUnmask(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::string frame = maskedFrame(size);
    for (auto _ : state) {
        const auto h = parseFrameHeader(frame.data(), frame.size());
        maskInPlace(frame.data() + h->size, static_cast<std::size_t>(h->length), h->key);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ReaderMessage(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string frame = maskedFrame(size);
    // Messages keep arriving, so the reader keeps the buffer that grew for them.
    FrameReader reader(Role::Server, 1024);
    for (auto _ : state) {
        std::size_t pos = 0;
        for (;;) {
            ReadEvent ev = reader.next();
            if (ev.kind == ReadEvent::Kind::Message) {
                benchmark::DoNotOptimize(ev.payload.data());
                break;
            }
            auto space = reader.prepare();
            const std::size_t n = std::min(space.size(), frame.size() - pos);
            std::memcpy(space.data(), frame.data() + pos, n);
            reader.commit(n);
            pos += n;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void MaskFrames(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string payload(size, 'w');
    const std::size_t frames = (size + kClientFramePayload - 1) / kClientFramePayload;
    std::vector<char> out(size + frames * kMaxHeaderSize);
    for (auto _ : state) {
        std::size_t used = 0;
        for (std::size_t offset = 0; offset < size; offset += kClientFramePayload) {
            const std::size_t chunk = std::min(kClientFramePayload, size - offset);
            MaskKey key;
            nextMaskKey(key);
            used += writeMaskedFrame(out.data() + used, offset + chunk == size,
                                     offset == 0 ? Opcode::Binary : Opcode::Continuation, payload.data() + offset,
                                     chunk, key);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Collects bytes per second by benchmark name while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) speed[run.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> speed;
};

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : {"Memcpy", "ParseUnmask", "ReaderMessage", "MaskFrames"}) {
        auto* b = benchmark::RegisterBenchmark(name, name == std::string("Memcpy")          ? Memcpy
                                                     : name == std::string("ParseUnmask")   ? ParseUnmask
                                                     : name == std::string("ReaderMessage") ? ReaderMessage
                                                                                            : MaskFrames);
        for (auto size : kSizes) b->Arg(size);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-10s %12s %24s %24s %24s\n", "size", "memcpy GB/s", "ParseUnmask GB/s (ratio)",
                "ReaderMessage GB/s (ratio)", "MaskFrames GB/s (ratio)");
    for (auto size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        const double base = reporter.speed["Memcpy" + arg];
        if (base <= 0) continue;
        std::printf("%-10lld %12.2f", static_cast<long long>(size), base / 1e9);
        for (const char* name : {"ParseUnmask", "ReaderMessage", "MaskFrames"}) {
            const double v = reporter.speed[name + arg];
            std::printf("   %12.2f (%5.2fx)   ", v / 1e9, v / base);
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
