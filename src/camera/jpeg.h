// Keeping camera snapshots under the size a reply can carry: JPEG images
// over the limit are decoded once and re-encoded at the highest quality (1 to
// 95, found by binary search) whose encoding fits. Shares nothing: safe to run
// on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::camera {

using Bytes = std::vector<std::uint8_t>;

// 200 × 1024: an image of at most this many bytes passes unchanged; an
// encoding fits when it is strictly smaller.
inline constexpr std::size_t kImageLimit = 204800;

// The most pixels (width × height) an image may have to be decoded: 64
// megapixels, far above any camera snapshot (a 12 MP photo has 12,000,000),
// and at most 192 MiB once decoded. The header's claim is checked before any
// pixel memory is taken.
inline constexpr std::uint64_t kMaxPixels = 64'000'000;
// What libjpeg itself may take for one decoding or encoding (its buffers of
// a progressive image among them).
inline constexpr long kMaxDecoderMemory = 512L << 20;

// The image itself when it has at most kImageLimit bytes (not examined at
// all), else a re-encoding under the limit.
Result<Bytes> compressUnder200KB(Bytes jpegData);
// The same search under another limit.
Result<Bytes> compressUnder(Bytes jpegData, std::size_t limit);

namespace detail {
// For tests: for each quality from 1 to 95, the size measured for it (the
// work split over `threads`) and the size of the encoding then written.
Result<std::vector<std::pair<std::size_t, std::size_t>>> MeasuredAndWritten(const Bytes& jpegData, int threads);
}  // namespace detail

}  // namespace qv::camera
