// Message digests and random bytes for HTTP Digest authentication, from the
// operating system's own libraries: on macOS CommonCrypto and arc4random
// (both in libSystem, so a Mac needs nothing installed); on Linux libcrypto,
// loaded on first use (src/base/crypto_linux.cpp). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::crypto {

// SHA-1 for the password digest of a WS-Security UsernameToken, which
// cameras define that way.
enum class Hash { kMd5, kSha256, kSha512, kSha512_256, kSha1 };

// The raw digest of `data` (16, 32, 64, 32 and 20 bytes), or why there is none
// (on Linux: libcrypto missing).
Result<std::string> Digest(Hash hash, std::string_view data);

// Fills `out` with `n` bytes from a cryptographic random source.
Error RandomBytes(unsigned char* out, std::size_t n);

}  // namespace qv::crypto
