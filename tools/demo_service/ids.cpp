/*
 * Makes ids, tokens and pairing codes out of random bytes from OpenSSL, and computes SHA-256
 * digests. RandomBytes either fills the whole buffer or ends the process, so its callers have no
 * failure to handle. Hex writes two lowercase digits per byte for ids, tokens and digests alike.
 */
#include "tools/demo_service/ids.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace loomcrest::demo {
namespace {

std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // Without a random source no credential can be made safely.
    std::abort();
  }
  return b;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, so that a byte such as 0xff prints as "ff" and not as a negative number.
  for (unsigned char c : bytes) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

}  // namespace

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // The high four bits of byte 6 carry the version: 0xab becomes 0x4b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 carry the variant and become 10: 0xff becomes 0xbf.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string NewToken() { return Hex(RandomBytes(32)); }

std::string NewPairingCode() {
  // No 0/O or 1/I, so the code survives being read aloud or typed.
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string b = RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4) {
      code += '-';
    }
    // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours none of
    // them. An alphabet of another length could lose that. Byte 33 gives index 1, "B".
    code += kAlphabet[static_cast<unsigned char>(b[i]) % kAlphabet.size()];
  }
  return code;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

}  // namespace loomcrest::demo
