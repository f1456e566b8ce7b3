#pragma once

#include <string>
#include <string_view>

namespace cg::encryption {

// The envelope of `plaintext`: the random IV as 32 lowercase hex digits, ":",
// and the AES-CBC ciphertext (PKCS#7 padded) as lowercase hex. The key is the
// value of JWT_SIGN_KEY at the time of the call; 16, 24 or 32 bytes select
// AES-128, -192 or -256. On failure logs the cause and returns "".
std::string EncryptMessage(std::string_view plaintext);

// Opens an envelope: the bytes before the first colon are the IV, the rest the
// ciphertext; hex digits of either case are read in pairs up to the first pair
// that is not hex (a lone last digit is dropped). The pad is not checked;
// instead every byte 0-31 and 127 is removed from the result. Logs and returns
// "" for a refused key or an IV that is not 16 bytes; throws cg::Fault when the
// ciphertext is not a whole number of 16-byte blocks.
std::string DecryptMessage(std::string_view envelope);

}  // namespace cg::encryption
