/*
 * Computes digests and random bytes on macOS. Each hash is paired with CommonCrypto's init, update
 * and final functions and run through the Run template, which feeds the data in bounded pieces.
 * SHA-512/256 goes through the shared Sha512_256 helper with CommonCrypto's SHA-512 context.
 * Random bytes come from arc4random_buf, which reports no failure, so RandomBytes returns success.
 */
#include <CommonCrypto/CommonDigest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>

#include "base/crypto.h"
#include "base/sha512_256.h"

namespace qv::crypto {

namespace {

// One digest with CommonCrypto's Init/Update/Final (lengths are 32-bit there).
template <class Ctx, class Init, class Update, class Final>
std::string Run(std::string_view data, std::size_t size, Init init, Update update, Final final) {
  Ctx ctx;
  init(&ctx);
  // Pieces of 2^30 bytes stay below the 32-bit CC_LONG limit, so a 5 GiB input takes five update
  // calls.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kPiece);
    update(&ctx, data.data(), static_cast<CC_LONG>(n));
    data.remove_prefix(n);
  }
  // The output is sized to the digest length before final writes into it.
  std::string out(size, '\0');
  final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
  return out;
}

}  // namespace

Result<std::string> Digest(Hash hash, std::string_view data) {
  switch (hash) {
    case Hash::kMd5:
// MD5 is what a camera's Digest challenge may ask for; the SDK marks it
// deprecated as a general-purpose hash.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
      return {Run<CC_MD5_CTX>(data, CC_MD5_DIGEST_LENGTH, CC_MD5_Init, CC_MD5_Update, CC_MD5_Final),
              Error()};
#pragma clang diagnostic pop
    case Hash::kSha1:
      return {Run<CC_SHA1_CTX>(data, CC_SHA1_DIGEST_LENGTH, CC_SHA1_Init, CC_SHA1_Update, CC_SHA1_Final),
              Error()};
    case Hash::kSha256:
      return {Run<CC_SHA256_CTX>(data, CC_SHA256_DIGEST_LENGTH, CC_SHA256_Init, CC_SHA256_Update,
                                 CC_SHA256_Final),
              Error()};
    case Hash::kSha512:
      return {Run<CC_SHA512_CTX>(data, CC_SHA512_DIGEST_LENGTH, CC_SHA512_Init, CC_SHA512_Update,
                                 CC_SHA512_Final),
              Error()};
    case Hash::kSha512_256: {
      std::string out(32, '\0');
      // The update lambda adapts CC_SHA512_Update to the helper's 32-bit length, and the last
      // lambda gives the helper the context's `hash` member.
      const bool ok = Sha512_256<CC_SHA512_CTX>(
          data, reinterpret_cast<unsigned char*>(out.data()), CC_SHA512_Init,
          [](CC_SHA512_CTX* c, const void* p, std::uint32_t n) { return CC_SHA512_Update(c, p, n); },
          CC_SHA512_Final, [](CC_SHA512_CTX& c) { return c.hash; });
      if (!ok) return {"", Error::New("SHA-512/256 failed")};
      return {out, Error()};
    }
  }
  // Reached only for a Hash value outside the listed cases, since every case returns.
  return {"", Error::New("unknown digest")};
}

Error RandomBytes(unsigned char* out, std::size_t n) {
  ::arc4random_buf(out, n);
  return Error();
}

}  // namespace qv::crypto
