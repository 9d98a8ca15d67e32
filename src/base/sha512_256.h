// SHA-512/256 (FIPS 180-4, sections 5.3.6 and 6.7) from a library's SHA-512:
// the same computation started from its own initial hash value, with the
// first 32 bytes of the result kept. CommonCrypto has SHA-512 but no
// SHA-512/256; its SHA-512 context, like OpenSSL's, keeps the running hash
// as eight native 64-bit words that a caller may set between Init and the
// first Update. Both platforms make SHA-512/256 this way, so the Linux tests
// check the routine a Mac runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::crypto {

// The initial hash value H(0) of SHA-512/256 (FIPS 180-4, 5.3.6.2).
inline constexpr std::uint64_t kSha512_256Start[8] = {
    0x22312194FC2BF72CULL, 0x9F555FA3C84C64C2ULL, 0x2393B86B6F53B151ULL, 0x963877195940EABDULL,
    0x96283EE2A88EFFE3ULL, 0xBE5E1E2553863992ULL, 0x2B0199FC2C85B8AAULL, 0x0EB72DDC81C52CA2ULL};

// SHA-512/256 of `data` into `out` (32 bytes) with a library's SHA-512
// functions (returning 1 on success) on a context `Ctx`; `state(ctx)` gives
// the context's eight hash words. False when a library call fails.
template <class Ctx, class Init, class Update, class Final, class State>
bool Sha512_256(std::string_view data, unsigned char* out, Init init, Update update, Final final,
                State state) {
  Ctx ctx;
  if (init(&ctx) != 1) return false;
  auto* h = state(ctx);
  static_assert(sizeof(h[0]) == 8, "SHA-512 keeps 64-bit words");
  for (int i = 0; i < 8; ++i) h[i] = kSha512_256Start[i];
  // Pieces small enough for a 32-bit length (CommonCrypto's CC_LONG).
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kPiece);
    if (update(&ctx, data.data(), static_cast<std::uint32_t>(n)) != 1) return false;
    data.remove_prefix(n);
  }
  unsigned char full[64];
  if (final(full, &ctx) != 1) return false;
  std::memcpy(out, full, 32);
  return true;
}

}  // namespace qv::crypto
