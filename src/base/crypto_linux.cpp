/*
 * On Linux, libcrypto is opened at run time rather than linked. Load binds each needed function
 * into a CryptoApi table, and Crypto caches the outcome in a function-local static, so the first
 * call loads and every later one reuses that table or that error. Digest sends SHA-512/256 through
 * the shared helper using the low-level SHA-512 calls, and every other hash through EVP_Digest;
 * RandomBytes uses RAND_bytes.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>

#include "base/crypto.h"
#include "base/libraries.h"
#include "base/sha512_256.h"

namespace qv::crypto {

namespace {

// The functions of libcrypto we call. SHA-512's low-level calls by their own
// types: OpenSSL 3 marks the declarations deprecated, but keeps them, and
// their context is the one SHA-512/256 needs (src/base/sha512_256.h).
struct CryptoApi {
  decltype(&EVP_Digest) digest;
  decltype(&EVP_md5) md5;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_sha512) sha512;
  decltype(&EVP_sha1) sha1;
  int (*sha512_init)(SHA512_CTX*);
  int (*sha512_update)(SHA512_CTX*, const void*, std::size_t);
  int (*sha512_final)(unsigned char*, SHA512_CTX*);
  decltype(&RAND_bytes) rand_bytes;
};

// The runtime library of libssl3 (or of 1.1), by its shared-object name.
Result<const CryptoApi*> Load() {
  auto lib = net::OpenLibrary("libcrypto", {"libcrypto.so.3", "libcrypto.so.1.1"});
  if (!lib.ok()) return {nullptr, lib.error};
  void* l = lib.value;
  auto* api = new CryptoApi{};  // kept for the life of the process
  using net::Bind;
  // The && chain stops at the first symbol that cannot be bound, and the whole load then fails
  // with the single message below.
  const bool ok = Bind(l, "EVP_Digest", api->digest) && Bind(l, "EVP_md5", api->md5) &&
                  Bind(l, "EVP_sha256", api->sha256) && Bind(l, "EVP_sha512", api->sha512) && Bind(l, "EVP_sha1", api->sha1) &&
                  Bind(l, "SHA512_Init", api->sha512_init) &&
                  Bind(l, "SHA512_Update", api->sha512_update) &&
                  Bind(l, "SHA512_Final", api->sha512_final) && Bind(l, "RAND_bytes", api->rand_bytes);
  if (!ok) return {nullptr, Error::New("cannot load libcrypto: OpenSSL 1.1.1 or later is needed")};
  return {api, Error()};
}

Result<const CryptoApi*> Crypto() {
  // A function-local static is initialised once even when threads race, and a failed load is
  // remembered as well, so it is not tried again.
  static const Result<const CryptoApi*> loaded = Load();
  return loaded;
}

}  // namespace

Result<std::string> Digest(Hash hash, std::string_view data) {
  auto loaded = Crypto();
  if (!loaded.ok()) return {"", loaded.error};
  const CryptoApi& c = *loaded.value;
  if (hash == Hash::kSha512_256) {
    std::string out(32, '\0');
    const bool ok = Sha512_256<SHA512_CTX>(
        data, reinterpret_cast<unsigned char*>(out.data()), c.sha512_init,
        [&](SHA512_CTX* x, const void* p, std::uint32_t n) { return c.sha512_update(x, p, n); },
        c.sha512_final, [](SHA512_CTX& x) { return x.h; });
    if (!ok) return {"", Error::New("SHA-512/256 failed")};
    return {out, Error()};
  }
  // Any hash other than MD5, SHA-256 and SHA-1 falls through to SHA-512; SHA-512/256 has already
  // returned above.
  const EVP_MD* md = hash == Hash::kMd5      ? c.md5()
                    : hash == Hash::kSha256 ? c.sha256()
                    : hash == Hash::kSha1   ? c.sha1()
                                            : c.sha512();
  // EVP_MAX_MD_SIZE fits every digest used here, and n receives the real length, for example 16
  // for MD5.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest returns 1 on success; the null engine selects the default implementation.
  if (c.digest(data.data(), data.size(), out, &n, md, nullptr) != 1) {
    return {"", Error::New("digest failed")};
  }
  return {std::string(reinterpret_cast<const char*>(out), n), Error()};
}

Error RandomBytes(unsigned char* out, std::size_t n) {
  auto loaded = Crypto();
  if (!loaded.ok()) return loaded.error;
  if (loaded.value->rand_bytes(out, static_cast<int>(n)) != 1) {
    return Error::New("no random bytes from libcrypto");
  }
  return Error();
}

}  // namespace qv::crypto
