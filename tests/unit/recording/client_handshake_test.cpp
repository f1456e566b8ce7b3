// The browser's part of the VNC handshake stays out of recordings; the
// messages of a running console, keys and pointer included, go in.
#include "recording/client_handshake.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/tools.hpp"

namespace cg::recording {
namespace {

using test::bytes;

bool normal(const std::string& m) { return isNormalPhaseClientMessage(std::span<const char>(m.data(), m.size())); }

// noVNC's SetPixelFormat: 32 bits per pixel, depth 24, little-endian true colour.
const std::string kSetPixelFormat = bytes({0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
const std::string kSetEncodings = bytes({2, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 0});
const std::string kUpdateRequest = bytes({3, 0, 0, 0, 0, 0, 2, 128, 1, 224});
const std::string kKeyDown = bytes({4, 1, 0, 0, 0, 0, 0, 0x61});
const std::string kPointer = bytes({5, 1, 0, 10, 0, 20});
const std::string kQemuKey = bytes({255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 30});

TEST(ClientHandshake, HandshakeMessagesAreTold) {
    std::string plain = bytes({0, 0, 0, 4, 0, 0, 0, 8}) + "root" + "PVEVNC:x";  // VeNCrypt Plain
    const struct {
        std::string name;
        std::string message;
        bool normalPhase;
    } cases[] = {
        {"protocol version", "RFB 003.008\n", false},
        {"security type", bytes({2}), false},
        {"client init", bytes({1}), false},
        {"VNC authentication answer", bytes({0x8e, 0x1f, 0, 4, 0x33, 0x90, 0x01, 0xfe, 0, 0, 7, 0x42, 9, 9, 9, 9}),
         false},
        {"VeNCrypt version", bytes({0, 2}), false},
        {"VeNCrypt sub-type", bytes({0, 0, 1, 0}), false},
        {"VeNCrypt plain user and password", plain, false},
        {"TLS client hello", bytes({0x16, 3, 1, 0, 0xa5, 1, 0, 0, 0xa1}), false},
        {"empty", "", false},
        {"SetPixelFormat", kSetPixelFormat, true},
        {"SetEncodings", kSetEncodings, true},
        {"FramebufferUpdateRequest", kUpdateRequest, true},
        {"KeyEvent", kKeyDown, true},
        {"PointerEvent", kPointer, true},
        {"QEMU extended key event", kQemuKey, true},
        {"ClientCutText", bytes({6, 0, 0, 0, 0, 0, 0, 2}) + "hi", true},
        {"two messages in one", kKeyDown + kPointer, true},
        {"a message and a stray byte", kKeyDown + bytes({0}), false},
        {"SetPixelFormat of 24 bits per pixel",
         bytes({0, 0, 0, 0, 24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}), false},
        {"SetEncodings cut short", kSetEncodings.substr(0, 10), false},
    };
    for (const auto& c : cases) EXPECT_EQ(normal(c.message), c.normalPhase) << c.name;
}

// Answers to a VNC password's challenge are 16 random-looking bytes: none of a
// large sample may pass for normal-phase messages, or its answer would be kept.
TEST(ClientHandshake, RandomAuthenticationAnswersAreWithheld) {
    std::mt19937_64 random(20250601);
    int passed = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string answer(16, '\0');
        for (char& c : answer) c = static_cast<char>(random() & 0xFF);
        passed += normal(answer);
    }
    EXPECT_EQ(passed, 0);
}

}  // namespace
}  // namespace cg::recording
