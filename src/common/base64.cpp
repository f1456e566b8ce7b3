/*
 * Turns bytes into base64 text and URL-alphabet text back into bytes. Both encoders run through
 * one routine and differ in their alphabet and in whether the last group is padded. The decoder
 * looks characters up in a table derived from the unpadded encoder's alphabet, so it refuses "+",
 * "/" and "=", and output of the padded encoder may not read back. Failures come back as a Result
 * naming the offending offset.
 */
#include "common/base64.hpp"

#include <array>
#include <cstdint>

namespace cg {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot be mistaken for a decoded value, since those stop at 63.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& t : table) t = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = makeDecodeTable();

std::string illegalAt(std::size_t offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

}  // namespace

namespace {

// RFC 4648 encoding in `alphabet`, padded with "=" to whole groups or not.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters, of which the unpadded form fills 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. A lone "f" (0x66) gives the values 25 and 32,
        // hence "Zg", or "Zg==" when padded.
        std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
        if (pad) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64UrlEncode(std::string_view bytes) { return encode(bytes, kAlphabet, false); }

Result<std::string> base64UrlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t group = 0;  // up to four 6-bit values
    std::size_t inGroup = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::uint8_t v = kDecode[c];
        if (v == kInvalid) {
            // Line breaks may stand anywhere, even inside a group; they add no bits but still
            // count in reported offsets.
            if (c == '\r' || c == '\n') continue;
            return Result<std::string>::fail(ErrorKind::Invalid, illegalAt(i));
        }
        group = (group << 6) | v;
        if (++inGroup == 4) {
            // The group holds 24 bits here; each cast keeps the low eight of what the shift
            // leaves.
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>(group >> 8));
            out.push_back(static_cast<char>(group));
            group = 0;
            inGroup = 0;
        }
    }
    switch (inGroup) {
        // The subtraction below cannot wrap, as a character was read to get here.
        case 1:
            // One character holds only six bits, not a byte. The offset
            // reported is one before the end of the text (so a line break
            // after the lone character shifts it onto that line break).
            return Result<std::string>::fail(ErrorKind::Invalid, illegalAt(text.size() - 1));
        case 2:
            // Twelve bits are held and the low four are fill: "Zg" gives 0x660, and the shift
            // leaves 0x66.
            out.push_back(static_cast<char>(group >> 4));
            break;
        case 3:
            // Eighteen bits are held: two bytes, then two bits of fill.
            out.push_back(static_cast<char>(group >> 10));
            out.push_back(static_cast<char>(group >> 2));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace cg
