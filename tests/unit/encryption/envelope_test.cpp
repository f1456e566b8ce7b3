/*
 * Checks that EncryptMessage and DecryptMessage agree on one text envelope: 32 hex digits of IV, a
 * colon, then the AES-CBC ciphertext in hex. Each test first puts a key into JWT_SIGN_KEY through
 * a SigningKey object, because both functions take their key from the environment. The peer tests
 * pass data between these functions and the openssl command line in both directions, so an error
 * made alike in both functions would still show. The others pin down lengths, lenient parsing, and
 * which failures log a line, throw or stay quiet.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/fault.hpp"
#include "encryption/decrypt_message.hpp"
#include "peer.hpp"

namespace {

using cg::encryption::DecryptMessage;
using cg::encryption::EncryptMessage;
using cg::test::StdoutCapture;

const std::string kKey16 = "0123456789abcdef";
const std::string kKey24 = "0123456789abcdef01234567";
const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kRecord = R"({"virtualization":"qemu","vmId":100,"nodeName":"pve1","nodePassword":"s3cr\u00e9t"})";

std::string cipherName(std::size_t keyBytes) { return "aes-" + std::to_string(keyBytes * 8) + "-cbc"; }

// The openssl command line is the independent AES-CBC/PKCS#7 implementation.
class OpensslPeer : public testing::TestWithParam<std::string> {
protected:
    cg::test::ScratchDir dir;
    // Mode is -e or -d. Key and IV travel in hex on the command line, while the data goes through
    // files because it may hold any byte value. Successive calls within one test reuse the same
    // file names.
    std::string opensslEnc(const std::string& mode, const std::string& ivHex, const std::string& input) {
        const std::string& key = GetParam();
        cg::test::writeFile(dir.file("in"), input);
        const int rc = cg::test::run("openssl enc " + mode + " -" + cipherName(key.size()) + " -K " +
                                     cg::test::toHex(key) + " -iv " + ivHex + " -in " + dir.file("in") + " -out " +
                                     dir.file("out") + " 2>" + dir.file("err"));
        // Non-fatal, since gtest's ASSERT macros need a function that returns void. A failed run
        // prints openssl's own error text, and the caller's comparison still follows.
        EXPECT_EQ(rc, 0) << cg::test::readFile(dir.file("err"));
        return cg::test::readFile(dir.file("out"));
    }
};

TEST_P(OpensslPeer, OpensEnvelopesMadeByOpenssl) {
    cg::test::SigningKey key(GetParam());
    const std::string ivHex = "000102030405060708090a0b0c0d0e0f";
    // The lengths sit around the block size: 0 and 16 bytes each gain a whole block of padding, 1
    // byte gains 15, 17 gains 15. The last text is 1002 bytes and ends in a two-byte UTF-8
    // character, which must come through whole.
    for (const std::string& plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(17, 'b'),
                                     kRecord, std::string(1000, 'z') + "\xc3\xa9"}) {
        const std::string ciphertext = opensslEnc("-e", ivHex, plain);
        EXPECT_EQ(DecryptMessage(ivHex + ":" + cg::test::toHex(ciphertext)), plain) << plain.size();
    }
}

TEST_P(OpensslPeer, MakesEnvelopesThatOpensslOpensWithItsPaddingCheck) {
    cg::test::SigningKey key(GetParam());
    // The last text holds a tab, a line feed and a 0x01 byte, and openssl must return them all.
    // Encryption therefore keeps control bytes; it is DecryptMessage that removes them.
    for (const std::string& plain :
         {std::string(), std::string(15, 'a'), std::string(16, 'a'), kRecord, std::string("tabs\tand\nbreaks\x01")}) {
        const std::string envelope = EncryptMessage(plain);
        // Only lowercase digits are written, although reading accepts both cases.
        ASSERT_EQ(envelope.find_first_not_of("0123456789abcdef:"), std::string::npos) << envelope;
        ASSERT_EQ(envelope[32], ':');
        const std::string ivHex = envelope.substr(0, 32);
        EXPECT_EQ(opensslEnc("-d", ivHex, cg::test::fromHex(envelope.substr(33))), plain) << plain.size();
    }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, OpensslPeer, testing::Values(kKey16, kKey24, kKey32),
                         [](const auto& p) { return "Aes" + std::to_string(p.param.size() * 8); });

class Envelope : public testing::Test {
protected:
    cg::test::SigningKey key{kKey16};
};

// PKCS#7 adds 1 to 16 bytes, so the ciphertext is longer than the text even at a full block. 15
// bytes grow to 16, which is 32 digits; 16 grow to 32, which is 64 digits; 32 grow to 48, which is
// 96 digits.
TEST_F(Envelope, LengthsFollowThePadOfOneToSixteenBytes) {
    struct Case {
        std::size_t plain, cipherDigits;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {17, 64}, {32, 96}};
    for (const auto& c : cases) {
        const std::string envelope = EncryptMessage(std::string(c.plain, 'p'));
        EXPECT_EQ(envelope.size(), 32 + 1 + c.cipherDigits) << c.plain;
    }
}

TEST_F(Envelope, EachEncryptionDrawsAFreshIvAndBothOpen) {
    const std::string a = EncryptMessage(kRecord);
    const std::string b = EncryptMessage(kRecord);
    // With a repeated IV, the same record under the same key would give the same ciphertext, so
    // the IVs are compared on their own first.
    EXPECT_NE(a.substr(0, 32), b.substr(0, 32));
    EXPECT_NE(a, b);
    EXPECT_EQ(DecryptMessage(a), kRecord);
    EXPECT_EQ(DecryptMessage(b), kRecord);
}

TEST_F(Envelope, ControlBytesAreRemovedAndHighBytesKept) {
    // The literal is split after \x7f because the following "e" is a hex digit and would be read
    // as part of the escape; the expected text is split before "f" for the same reason. The zero
    // byte is appended as a char, since a string built from a C literal stops at the first zero.
    const std::string plain = std::string(
                                  "a\tb\nc\rd\x01\x1f\x7f"
                                  "e\x80\xff\xc3\xa9") +
                              '\0' + "f";
    EXPECT_EQ(DecryptMessage(EncryptMessage(plain)),
              "abcde\x80\xff\xc3\xa9"
              "f");
}

TEST_F(Envelope, HexIsReadLeniently) {
    const std::string envelope = EncryptMessage(kRecord);
    const std::string iv = envelope.substr(0, 32);
    const std::string ct = envelope.substr(33);
    std::string upper = envelope;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Covers all the lenient reads below: none of them may log. It is read at the very end because
    // lines() stops the capture.
    StdoutCapture capture;
    EXPECT_EQ(DecryptMessage(upper), kRecord);
    EXPECT_EQ(DecryptMessage(iv + ":" + ct + ":trailing text"), kRecord) << "second colon ends the ciphertext";
    EXPECT_EQ(DecryptMessage(iv + "zz:" + ct), kRecord) << "anything after 32 IV digits";
    EXPECT_EQ(DecryptMessage(iv + "7:" + ct), kRecord) << "33 IV digits: the last one is dropped";
    EXPECT_EQ(DecryptMessage(iv + ":" + ct + "a"), kRecord) << "an odd last ciphertext digit is dropped";
    EXPECT_EQ(DecryptMessage(iv + ":" + ct + "g0"), kRecord) << "a pair with a non-hex digit ends the ciphertext";
    EXPECT_EQ(DecryptMessage(iv), "") << "no colon: empty ciphertext";
    EXPECT_EQ(DecryptMessage(iv + ":"), "");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Envelope, AWrongKeyOfAValidLengthGivesGarbageWithoutAnyMessage) {
    const std::string envelope = EncryptMessage(kRecord);
    // Hides the fixture's key until the end of the test, then puts it back.
    cg::test::SigningKey other("fedcba9876543210");
    StdoutCapture capture;
    const std::string garbage = DecryptMessage(envelope);
    EXPECT_NE(garbage, kRecord);
    // The IV is random, so the garbage differs from run to run. What holds for any garbage is that
    // the control-byte filter has run over it.
    for (unsigned char c : garbage) EXPECT_TRUE(c >= 0x20 && c != 0x7F);
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Envelope, PartialBlocksRaiseTheFaultAfterTheKeyAndIvChecks) {
    const std::string iv(32, '0');
    // Sizes just beside one and two blocks, written as two hex digits per byte.
    for (std::size_t bytes : {1u, 15u, 17u, 31u}) {
        StdoutCapture capture;
        EXPECT_THROW(DecryptMessage(iv + ":" + std::string(bytes * 2, 'a')), cg::Fault) << bytes;
        EXPECT_TRUE(capture.lines().empty()) << "the fault itself logs nothing";
    }
    // EXPECT_THROW does not look at the text, so the fault is caught by hand; 34 digits make the
    // 17 bytes named in the message.
    try {
        DecryptMessage(iv + ":" + std::string(34, '0'));
        ADD_FAILURE() << "no fault";
    } catch (const cg::Fault& f) {
        EXPECT_STREQ(f.what(), "AES-CBC ciphertext of 17 bytes is not made of full 16-byte blocks");
    }
}

struct RefusalCase {
    // Empty optional: JWT_SIGN_KEY is unset, which is reported as a key of 0 bytes just like an
    // empty one.
    std::optional<std::string> key;
    std::string envelope;
    std::string message;  // of the one error line
};

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, LogOneErrorAndReturnNothing) {
    const auto& c = GetParam();
    cg::test::SigningKey key(c.key);
    StdoutCapture capture;
    EXPECT_EQ(DecryptMessage(c.envelope), "");
    // Reading the lines also restores stdout, so a failure reported below reaches the real output.
    // The closing quote in the search makes the message match to its end.
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" level=error msg=\"" + c.message + "\""), std::string::npos) << lines[0];
}

const std::string kIv(32, '0');
const std::string kBlock(32, '0');
const std::string kKeyError = "Failed creating AES Cipher: invalid AES key size: ";

// The IV must come to exactly 16 bytes: 30 digits give 15, 64 digits give 32, and 31 zeros with an
// "x" give 15, because the last pair is not hex.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Refusals,
    testing::Values(
        RefusalCase{std::nullopt, kIv + ":" + kBlock, kKeyError + "0 bytes (16, 24 or 32 needed)"},
        RefusalCase{"", kIv + ":" + kBlock, kKeyError + "0 bytes (16, 24 or 32 needed)"},
        RefusalCase{"01234567890123456789", kIv + ":" + kBlock, kKeyError + "20 bytes (16, 24 or 32 needed)"},
        // Sixteen characters, but four of them take two bytes: a 20-byte key.
        RefusalCase{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                    "abcdefghijkl",
                    kIv + ":" + kBlock, kKeyError + "20 bytes (16, 24 or 32 needed)"},
        // The key is checked before the IV, the IV before the block multiple.
        RefusalCase{std::nullopt, "00:" + std::string(30, '0'), kKeyError + "0 bytes (16, 24 or 32 needed)"},
        RefusalCase{kKey16, std::string(30, '0') + ":" + kBlock, "Failed decrypting message, invalid IV length"},
        RefusalCase{kKey16, std::string(30, '0') + ":" + std::string(30, '0'),
                    "Failed decrypting message, invalid IV length"},
        RefusalCase{kKey16, "", "Failed decrypting message, invalid IV length"},
        RefusalCase{kKey16, std::string(64, '0') + ":" + kBlock, "Failed decrypting message, invalid IV length"},
        RefusalCase{kKey16, std::string(31, '0') + "x:" + kBlock, "Failed decrypting message, invalid IV length"}));

TEST(EnvelopeKey, TheKeyLengthCountsBytesNotCharacters) {
    // Sixteen characters of two bytes each: AES-256 with those 32 bytes.
    std::string utf8Key;
    for (int i = 0; i < 16; ++i) utf8Key += "\xc3\xa9";
    cg::test::SigningKey key(utf8Key);
    const std::string envelope = EncryptMessage(kRecord);
    cg::test::ScratchDir dir;
    cg::test::writeFile(dir.file("ct"), cg::test::fromHex(envelope.substr(33)));
    ASSERT_EQ(cg::test::run("openssl enc -d -aes-256-cbc -K " + cg::test::toHex(utf8Key) + " -iv " +
                            envelope.substr(0, 32) + " -in " + dir.file("ct") + " -out " + dir.file("pt")),
              0);
    EXPECT_EQ(cg::test::readFile(dir.file("pt")), kRecord);
}

TEST(EnvelopeKey, EncryptionRefusesAKeyOfTheWrongSizeWithOneLine) {
    // An unset key is reported as 0 bytes, "short" as 5.
    for (const std::optional<std::string>& k : {std::optional<std::string>(), std::optional<std::string>("short")}) {
        cg::test::SigningKey key(k);
        StdoutCapture capture;
        EXPECT_EQ(EncryptMessage(kRecord), "");
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" level=error msg=\"" + kKeyError + std::to_string(k ? k->size() : 0) +
                                " bytes (16, 24 or 32 needed)\""),
                  std::string::npos)
            << lines[0];
    }
}

TEST(EnvelopeKey, TheKeyIsReadAfreshOnEveryCall) {
    cg::test::SigningKey key(kKey16);
    const std::string envelope = EncryptMessage(kRecord);
    // Replaces the variable behind the object's back; its destructor still restores the value from
    // before the test. The 32-byte key has a valid size, so decryption with it yields garbage and
    // no log line.
    cg::test::SigningKey::set(kKey32);
    StdoutCapture capture;
    EXPECT_NE(DecryptMessage(envelope), kRecord);
    cg::test::SigningKey::set(kKey16);
    EXPECT_EQ(DecryptMessage(envelope), kRecord);
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
