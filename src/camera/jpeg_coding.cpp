#include "camera/jpeg_coding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>
#include <thread>

namespace qv::camera::coding {

namespace {

constexpr std::array<std::uint8_t, 64> MakeZigzag() {
  // Walks the anti-diagonals, alternating direction, starting rightwards.
  std::array<std::uint8_t, 64> z{};
  int k = 0;
  for (int s = 0; s < 15; ++s) {
    for (int i = 0; i < 8; ++i) {
      const int row = (s % 2 == 0) ? s - i : i;
      const int col = s - row;
      if (row < 0 || row > 7 || col < 0 || col > 7) continue;
      z[k++] = static_cast<std::uint8_t>(row * 8 + col);
    }
  }
  return z;
}

// cos(k·π/16), worked out when compiling (the program then needs no maths
// library at start): a Taylor series after reducing the angle to [-π, π].
constexpr double CosSixteenths(int k) {
  k %= 32;
  if (k > 16) k -= 32;
  const double x = k * std::numbers::pi / 16;
  double term = 1, sum = 1;
  for (int n = 1; n < 24; ++n) {
    term *= -x * x / ((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}

// The one-dimensional DCT as a matrix, scaled by 4 so that both passes
// together give 16 times the JPEG transform's value.
struct DctMatrix {
  float m[8][8] = {};
  constexpr DctMatrix() {
    for (int u = 0; u < 8; ++u) {
      const double cu = u == 0 ? std::numbers::sqrt2 / 2 : 1.0;
      for (int x = 0; x < 8; ++x) m[u][x] = static_cast<float>(4.0 * 0.5 * cu * CosSixteenths((2 * x + 1) * u));
    }
  }
};
constexpr DctMatrix kDct;

// One pass over the columns of `s` (eight at once): out[u][x] is the
// transform of column x at frequency u. Even frequencies see the sums of
// mirrored rows, odd ones their differences.
void Pass(const DctMatrix& dct, const float (&s)[8][8], float (&out)[8][8]) {
  float even[4][8], odd[4][8];
  for (int k = 0; k < 4; ++k) {
    for (int x = 0; x < 8; ++x) {
      even[k][x] = s[k][x] + s[7 - k][x];
      odd[k][x] = s[k][x] - s[7 - k][x];
    }
  }
  for (int u = 0; u < 8; ++u) {
    const float (&half)[4][8] = (u % 2 == 0) ? even : odd;
    float acc[8] = {};
    for (int k = 0; k < 4; ++k) {
      const float w = dct.m[u][k];
      for (int x = 0; x < 8; ++x) acc[x] += w * half[k][x];
    }
    for (int x = 0; x < 8; ++x) out[u][x] = acc[x];
  }
}

// To the nearest integer, halves away from zero.
std::int16_t Round(float v) { return static_cast<std::int16_t>(static_cast<int>(v + std::copysign(0.5f, v))); }

int Magnitude(int v) { return v == 0 ? 0 : std::bit_width(static_cast<unsigned>(v < 0 ? -v : v)); }

// The bits that follow a Huffman symbol for value `v` of `n` bits.
unsigned ExtraBits(int v, int n) {
  // v - 1 when negative, without a branch: signs are as good as random.
  return static_cast<unsigned>(v + (v >> 31)) & ((1u << n) - 1);
}

}  // namespace

// Bit k set where q[k] is not zero: flags in bytes, eight at a time
// gathered into one byte by a multiplication.
std::uint64_t NonZero(const std::int16_t* q) {
  static_assert(std::endian::native == std::endian::little);
  std::uint8_t flag[64];
  for (int k = 0; k < 64; ++k) flag[k] = q[k] != 0;
  std::uint64_t mask = 0;
  for (int g = 0; g < 8; ++g) {
    std::uint64_t x;
    std::memcpy(&x, flag + 8 * g, 8);
    mask |= ((x * 0x0102040810204080u) >> 56) << (8 * g);
  }
  return mask;
}

// Frequencies and the coded events of a run of MCUs: one event per Huffman
// symbol, table slot (DC 0, AC 0, DC 1, AC 1) << 24 | symbol << 16 | extra.
// The storage of events grows as needed up to a limit, past which only the
// frequencies are kept (`overflow`).
struct Coefficients::Tally {
  // The events of one block: at most 64 symbols and three runs of 16 zeros.
  static constexpr std::size_t kBlock = 72;

  std::array<std::array<std::uint32_t, 256>, 4> freq{};
  std::uint64_t extraBits = 0;
  memory::Buffer storage;  // room for `room` events, taken as written
  std::uint32_t* events = nullptr;
  std::size_t room = 0, count = 0;
  bool overflow = false;

  // Sets room for `limit` events aside once; false when there is no memory.
  bool Reserve(std::size_t limit) {
    if (room >= limit + kBlock) return true;
    storage = memory::LargeBuffer((limit + kBlock) * sizeof(std::uint32_t));
    events = static_cast<std::uint32_t*>(storage.get());
    room = events ? limit + kBlock : 0;
    return events != nullptr;
  }
  void Clear() {
    for (auto& f : freq) f.fill(0);
    extraBits = 0;
    count = 0;
    overflow = false;
  }
  // Room for the events of one more block; past the room set aside, events
  // are written over the same few places and the tally is marked.
  std::uint32_t* Next() {
    if (room - count < kBlock) {
      overflow = true;
      count = 0;
    }
    return events + count;
  }
};

namespace {

// Optimal code lengths of at most 16 bits for `freq`, with one code point
// kept back so that no code is all ones (the procedure of the JPEG
// standard's annex K.2 and K.3): fills `table` and each symbol's length.
void BuildTable(const std::array<std::uint64_t, 256>& freq, HuffTable& table, std::array<std::uint8_t, 256>& length) {
  std::uint64_t f[257];
  int codesize[257] = {};
  int others[257];
  for (int i = 0; i < 256; ++i) f[i] = freq[static_cast<std::size_t>(i)];
  f[256] = 1;
  std::fill(std::begin(others), std::end(others), -1);
  int used[257], n = 0;
  for (int i = 0; i <= 256; ++i) {
    if (f[i]) used[n++] = i;
  }
  for (;;) {
    // The two least frequent, the larger symbol first among equals.
    int c1 = -1, c2 = -1;
    std::uint64_t v1 = std::numeric_limits<std::uint64_t>::max(), v2 = v1;
    for (int j = 0; j < n; ++j) {
      const int i = used[j];
      if (!f[i]) continue;
      if (f[i] <= v1) {
        v2 = v1;
        c2 = c1;
        v1 = f[i];
        c1 = i;
      } else if (f[i] <= v2) {
        v2 = f[i];
        c2 = i;
      }
    }
    if (c2 < 0) break;
    f[c1] += f[c2];
    f[c2] = 0;
    ++codesize[c1];
    while (others[c1] >= 0) {
      c1 = others[c1];
      ++codesize[c1];
    }
    others[c1] = c2;
    ++codesize[c2];
    while (others[c2] >= 0) {
      c2 = others[c2];
      ++codesize[c2];
    }
  }
  int bits[258] = {};
  int longest = 0;
  for (int i = 0; i <= 256; ++i) {
    if (codesize[i]) {
      ++bits[codesize[i]];
      longest = std::max(longest, codesize[i]);
    }
  }
  for (int i = longest; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      ++bits[i - 1];
      bits[j + 1] += 2;
      --bits[j];
    }
  }
  // The code point kept back: the longest code (there is always one, the
  // kept-back symbol's own at least).
  int last = 16;
  while (last > 0 && bits[last] == 0) --last;
  if (last > 0) --bits[last];
  table = HuffTable{};
  for (int i = 1; i <= 16; ++i) table.bits[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits[i]);
  int p = 0;
  for (int len = 1; len <= longest; ++len) {
    for (int j = 0; j < 256; ++j) {
      if (codesize[j] == len) table.values[static_cast<std::size_t>(p++)] = static_cast<std::uint8_t>(j);
    }
  }
  table.count = p;
  length.fill(0);
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < bits[len]; ++i) length[table.values[static_cast<std::size_t>(k++)]] = static_cast<std::uint8_t>(len);
  }
}

// The codes of `table`, assigned in order of length and symbol.
void Codes(const HuffTable& table, std::array<std::uint16_t, 256>& code) {
  unsigned next = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < table.bits[static_cast<std::size_t>(len)]; ++i) {
      code[table.values[static_cast<std::size_t>(k++)]] = static_cast<std::uint16_t>(next++);
    }
    next <<= 1;
  }
}

// The number of bytes of value 0xFF in `word`.
int FullBytes(std::uint32_t word) {
  const std::uint32_t v = ~word;  // a 0xFF byte is a zero byte here
  const std::uint32_t t = ~(((v & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | v | 0x7F7F7F7Fu);
  // At most the top bit of each byte is set: their sum, gathered into the
  // top byte (a portable build has no population-count instruction).
  return static_cast<int>(((t >> 7) * 0x01010101u) >> 24);
}

// Each event's code and value bits in one (a code of up to 16 bits, a value
// of up to 11), by table slot and symbol.
struct Coder {
  std::array<std::array<std::uint32_t, 256>, 4> code{};
  std::array<std::array<std::uint8_t, 256>, 4> valueBits{}, totalBits{};

  int Bits(std::uint32_t event, std::uint32_t& bits) const {
    const std::size_t slot = event >> 24, symbol = (event >> 16) & 0xFF;
    bits = code[slot][symbol] << valueBits[slot][symbol] | (event & 0xFFFF);
    return totalBits[slot][symbol];
  }
};

// The 0xFF bytes of one run of events within the whole bit stream (each is
// followed by a stuffed zero byte): those wholly inside the run, and the
// bits it shares with the bytes before and after it. The run starts
// `offset` bits into a byte.
struct Span {
  std::size_t stuffed = 0;
  std::uint32_t head = 0;  // its first (8 - offset) % 8 bits
  std::uint32_t tail = 0;  // its last tailBits bits, a byte not yet whole
  int tailBits = 0;
};

Span CountSpan(const std::uint32_t* events, std::size_t count, const Coder& coder, int offset) {
  Span span;
  const int need = (8 - offset) % 8;
  std::uint64_t h = 0;
  int hn = 0;
  for (std::size_t i = 0; hn < need && i < count; ++i) {
    std::uint32_t bits;
    const int len = coder.Bits(events[i], bits);
    h = h << len | bits;
    hn += len;
  }
  // A run has at least 8 bits (Measure gives each at least four blocks, and a
  // block at least a DC and an AC code), so its first bits complete the byte
  // the run before left open.
  if (need) span.head = static_cast<std::uint32_t>(hn >= need ? h >> (hn - need) : h << (need - hn)) & ((1u << need) - 1);
  // The bits before the run count as zeros, so the byte they share is never
  // taken for 0xFF here.
  std::uint64_t acc = 0;
  int n = offset;
  std::size_t stuffed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits;
    const int len = coder.Bits(events[i], bits);
    acc = acc << len | bits;
    n += len;
    if (n >= 32) {
      n -= 32;
      stuffed += static_cast<std::size_t>(FullBytes(static_cast<std::uint32_t>(acc >> n)));
    }
  }
  for (; n >= 8; n -= 8) {
    if (((acc >> (n - 8)) & 0xFF) == 0xFF) ++stuffed;
  }
  span.stuffed = stuffed;
  span.tail = static_cast<std::uint32_t>(acc) & ((1u << n) - 1);
  span.tailBits = n;
  return span;
}

// Runs fn(0) … fn(n - 1), all but the first on threads of their own where
// there are threads to be had.
template <class F>
void Spread(int n, F&& fn) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < n; ++i) {
    try {
      helpers.emplace_back(fn, i);
    } catch (...) {
      fn(i);  // no thread to be had: done here
    }
  }
  fn(0);
  for (std::thread& t : helpers) t.join();
}

}  // namespace

const std::array<std::uint8_t, 64> kZigzag = MakeZigzag();

int Layout::paddedWidth() const {
  int w = 0;
  for (const Component& c : comps) w = std::max(w, c.widthInBlocks * 8 * (maxH / c.h));
  return w;
}

bool Layout::Dummy(const Slot& slot, int row, int col) const {
  const Component& c = comps[static_cast<std::size_t>(slot.comp)];
  return col * c.h + slot.bx >= c.widthInBlocks || row * c.v + slot.by >= c.heightInBlocks;
}

std::size_t Layout::FixedBytes() const {
  const std::size_t n = comps.size();
  const std::size_t app = n == 4 ? 16 : 18;  // Adobe or JFIF marker
  // SOI, APPn, DQT per table, SOF0, the DHT headers (DC and AC per table),
  // SOS, EOI.
  return 2 + app + 69 * static_cast<std::size_t>(tables) + (10 + 3 * n) + 2 * 21 * static_cast<std::size_t>(tables) +
         (8 + 2 * n) + 2;
}

Layout MakeLayout(int width, int height, int components) {
  Layout l;
  l.width = width;
  l.height = height;
  if (components == 3) {
    l.comps = {{2, 2, 0, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 1, 0, 0}};
    l.tables = 2;
  } else {
    l.comps.assign(static_cast<std::size_t>(components), Component{1, 1, 0, 0, 0});
    l.tables = 1;
  }
  for (const Component& c : l.comps) {
    l.maxH = std::max(l.maxH, c.h);
    l.maxV = std::max(l.maxV, c.v);
  }
  auto up = [](long a, long b) { return static_cast<int>((a + b - 1) / b); };
  for (Component& c : l.comps) {
    c.widthInBlocks = up(up(long{width} * c.h, l.maxH), 8);
    c.heightInBlocks = up(up(long{height} * c.v, l.maxV), 8);
  }
  l.mcusPerRow = up(width, 8L * l.maxH);
  l.mcuRows = up(height, 8L * l.maxV);
  for (std::size_t ci = 0; ci < l.comps.size(); ++ci) {
    for (int by = 0; by < l.comps[ci].v; ++by) {
      for (int bx = 0; bx < l.comps[ci].h; ++bx) l.slots.push_back({static_cast<int>(ci), by, bx});
    }
  }
  return l;
}

Quantiser::Quantiser(const QuantTables& tables) {
  for (std::size_t t = 0; t < 2; ++t) {
    for (std::size_t k = 0; k < 64; ++k) {
      reciprocal[t][k] = 1.0f / (16.0f * static_cast<float>(std::max<std::uint16_t>(1, tables[t][kZigzag[k]])));
    }
  }
}

Coefficients::Coefficients(const Layout& layout)
    : layout_(layout),
      rowSize_(layout.blocksPerMcuRow() * 64),
      buffer_(memory::LargeBuffer(rowSize_ * static_cast<std::size_t>(layout.mcuRows) * sizeof(std::int16_t))),
      data_(static_cast<std::int16_t*>(buffer_.get())) {
  if (!data_) throw std::bad_alloc();
  for (const Component& c : layout_.comps) {
    planes_.emplace_back(static_cast<std::size_t>(c.widthInBlocks) * 8 * static_cast<std::size_t>(c.v) * 8);
  }
}

Coefficients::Coefficients(Coefficients&&) noexcept = default;
Coefficients::~Coefficients() = default;

void Coefficients::AddBand(int row, const std::uint8_t* band, std::size_t stride) {
  const DctMatrix& dct = kDct;
  const Layout& l = layout_;
  const int ncomp = static_cast<int>(l.comps.size());
  std::int16_t* out = data_ + static_cast<std::size_t>(row) * rowSize_;
  // Each component's samples for this band, at its own resolution.
  auto& planes = planes_;
  for (int ci = 0; ci < ncomp; ++ci) {
    const Component& c = l.comps[static_cast<std::size_t>(ci)];
    const int w = c.widthInBlocks * 8, h = c.v * 8;
    auto& plane = planes[static_cast<std::size_t>(ci)];
    if (c.h == l.maxH && c.v == l.maxV) {
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = band + stride * static_cast<std::size_t>(y) + ci;
        std::uint8_t* dst = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (int x = 0; x < w; ++x) dst[x] = src[x * ncomp];
      }
    } else {  // 2×2 to one, rounding alternately down and up
      for (int y = 0; y < h; ++y) {
        const std::uint8_t* a = band + stride * static_cast<std::size_t>(2 * y) + ci;
        const std::uint8_t* b = a + stride;
        std::uint8_t* dst = plane.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (int x = 0; x < w; ++x) {
          const int i = 2 * x * ncomp, j = i + ncomp;
          dst[x] = static_cast<std::uint8_t>((a[i] + a[j] + b[i] + b[j] + 1 + (x & 1)) >> 2);
        }
      }
    }
  }
  std::size_t index = 0;
  for (int col = 0; col < l.mcusPerRow; ++col) {
    for (const Layout::Slot& slot : l.slots) {
      std::int16_t* block = out + 64 * index;
      if (l.Dummy(slot, row, col)) {
        block[0] = block[-64];  // the DC of the block before, no AC
        std::fill(block + 1, block + 64, std::int16_t{0});
        ++index;
        continue;
      }
      const Component& c = l.comps[static_cast<std::size_t>(slot.comp)];
      const int w = c.widthInBlocks * 8;
      const std::uint8_t* src = planes[static_cast<std::size_t>(slot.comp)].data() +
                                static_cast<std::size_t>(slot.by * 8) * static_cast<std::size_t>(w) +
                                static_cast<std::size_t>((col * c.h + slot.bx) * 8);
      float s[8][8], a[8][8], t[8][8], f[8][8];
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) s[y][x] = static_cast<float>(src[y * w + x]) - 128.0f;
      }
      Pass(dct, s, a);  // a[u][x]: vertical frequency u of column x
      for (int u = 0; u < 8; ++u) {
        for (int x = 0; x < 8; ++x) t[x][u] = a[u][x];
      }
      Pass(dct, t, f);  // f[v][u]: horizontal frequency v, vertical u
      std::int16_t natural[64];
      for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) natural[u * 8 + v] = Round(f[v][u]);
      }
      for (std::size_t k = 0; k < 64; ++k) block[k] = natural[kZigzag[k]];
      ++index;
    }
  }
}

void Coefficients::Quantised(int row, std::size_t index, const Quantiser& quant, std::int16_t* out) const {
  const Layout& l = layout_;
  const Layout::Slot& slot = l.slots[index % l.slots.size()];
  const auto& r = quant.reciprocal[static_cast<std::size_t>(l.comps[static_cast<std::size_t>(slot.comp)].table)];
  const std::int16_t* c = Row(row) + 64 * index;
  std::int16_t q[64];
  for (std::size_t k = 0; k < 64; ++k) q[k] = Round(static_cast<float>(c[k]) * r[k]);
  for (std::size_t k = 0; k < 64; ++k) out[kZigzag[k]] = q[k];
}

Trial Coefficients::Measure(const Quantiser& quant, std::size_t limit, int threads) {
  const Layout& l = layout_;
  const std::size_t nslots = l.slots.size();
  // At least four MCU rows a run: every run then has at least 8 bits.
  const int nchunks = std::clamp(threads, 1, std::max(1, l.mcuRows / 4));
  // A fitting encoding has fewer bits than 8 × limit, and every event takes
  // at least one: a run with more events than that cannot fit, and its
  // events need not be kept.
  // A run never has more events than its blocks can make.
  const std::size_t rowsPerChunk = static_cast<std::size_t>((l.mcuRows + nchunks - 1) / nchunks);
  const std::size_t maxEvents =
      std::min(8 * limit + 64, rowsPerChunk * l.blocksPerMcuRow() * Tally::kBlock);
  std::vector<Tally>& tallies = tallies_;
  tallies.resize(static_cast<std::size_t>(nchunks));
  for (Tally& t : tallies) {
    t.Clear();
    if (!t.Reserve(maxEvents)) throw std::bad_alloc();
  }

  auto tallyRows = [&](int chunk) {
    Tally& tally = tallies[static_cast<std::size_t>(chunk)];
    auto& freq = tally.freq;
    std::uint64_t extraBits = 0;
    const int first = static_cast<int>(static_cast<long>(l.mcuRows) * chunk / nchunks);
    const int end = static_cast<int>(static_cast<long>(l.mcuRows) * (chunk + 1) / nchunks);
    // Each component's DC predictor: the last DC before this run.
    int prev[4] = {};
    if (first > 0) {
      const std::int16_t* before = Row(first - 1) + 64 * nslots * static_cast<std::size_t>(l.mcusPerRow - 1);
      for (std::size_t s = 0; s < nslots; ++s) {
        const int ci = l.slots[s].comp;
        const auto& r = quant.reciprocal[static_cast<std::size_t>(l.comps[static_cast<std::size_t>(ci)].table)];
        prev[ci] = Round(static_cast<float>(before[64 * s]) * r[0]);
      }
    }
    std::int16_t q[64];
    for (int row = first; row < end; ++row) {
      const std::int16_t* c = Row(row);
      for (int col = 0; col < l.mcusPerRow; ++col) {
        for (std::size_t s = 0; s < nslots; ++s, c += 64) {
          const int ci = l.slots[s].comp;
          const int table = l.comps[static_cast<std::size_t>(ci)].table;
          const auto& r = quant.reciprocal[static_cast<std::size_t>(table)];
          for (std::size_t k = 0; k < 64; ++k) q[k] = Round(static_cast<float>(c[k]) * r[k]);
          std::uint32_t* const start = tally.Next();
          std::uint32_t* ev = start;
          const std::uint32_t dcSlot = static_cast<std::uint32_t>(2 * table) << 24;
          const std::uint32_t acSlot = dcSlot + (1u << 24);
          auto& acFreq = freq[static_cast<std::size_t>(2 * table + 1)];
          const int diff = q[0] - prev[ci];
          prev[ci] = q[0];
          int nbits = Magnitude(diff);
          ++freq[static_cast<std::size_t>(2 * table)][static_cast<std::size_t>(nbits)];
          extraBits += static_cast<unsigned>(nbits);
          *ev++ = dcSlot | static_cast<std::uint32_t>(nbits) << 16 | ExtraBits(diff, nbits);
          std::uint64_t nonzero = NonZero(q) & ~std::uint64_t{1};
          int last = 0;
          while (nonzero) {
            const int k = std::countr_zero(nonzero);
            nonzero &= nonzero - 1;
            int run = k - last - 1;
            for (; run >= 16; run -= 16) {
              ++acFreq[0xF0];
              *ev++ = acSlot | 0xF0u << 16;
            }
            nbits = Magnitude(q[k]);
            const unsigned symbol = static_cast<unsigned>(run << 4 | nbits);
            ++acFreq[symbol];
            extraBits += static_cast<unsigned>(nbits);
            *ev++ = acSlot | symbol << 16 | ExtraBits(q[k], nbits);
            last = k;
          }
          if (last != 63) {
            ++acFreq[0];
            *ev++ = acSlot;
          }
          tally.count += static_cast<std::size_t>(ev - start);
        }
      }
    }
    tally.extraBits = extraBits;
    if (tally.overflow) tally.count = 0;
  };
  Spread(nchunks, tallyRows);

  Trial trial;
  std::array<std::array<std::uint64_t, 256>, 4> freq{};
  std::uint64_t bits = 0;
  bool overflow = false;
  for (const Tally& t : tallies) {
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t sym = 0; sym < 256; ++sym) freq[s][sym] += t.freq[s][sym];
    }
    bits += t.extraBits;
    overflow = overflow || t.overflow;
  }
  std::array<std::array<std::uint8_t, 256>, 4> length{};
  std::size_t symbols = 0;
  for (int t = 0; t < l.tables; ++t) {
    const std::size_t ti = static_cast<std::size_t>(t);
    BuildTable(freq[2 * ti], trial.dc[ti], length[2 * ti]);
    BuildTable(freq[2 * ti + 1], trial.ac[ti], length[2 * ti + 1]);
    symbols += static_cast<std::size_t>(trial.dc[ti].count + trial.ac[ti].count);
  }
  for (std::size_t s = 0; s < 4; ++s) {
    for (std::size_t sym = 0; sym < 256; ++sym) bits += freq[s][sym] * length[s][sym];
  }
  trial.bytes = l.FixedBytes() + symbols + static_cast<std::size_t>((bits + 7) / 8);
  if (trial.bytes >= limit || overflow) return trial;  // stuffing only adds

  // Stuffing: each run of MCUs counted on its own, from where its bits fall
  // in the stream; then the bytes two runs share, and the last one.
  Coder coder;
  std::array<std::uint16_t, 256> code{};
  for (int t = 0; t < 2 * l.tables; ++t) {
    const std::size_t slot = static_cast<std::size_t>(t);
    Codes(slot % 2 == 0 ? trial.dc[slot / 2] : trial.ac[slot / 2], code);
    for (std::size_t sym = 0; sym < 256; ++sym) {
      const int value = slot % 2 == 0 ? static_cast<int>(sym) : static_cast<int>(sym & 15);
      coder.code[slot][sym] = code[sym];
      coder.valueBits[slot][sym] = static_cast<std::uint8_t>(value);
      coder.totalBits[slot][sym] = static_cast<std::uint8_t>(length[slot][sym] + value);
    }
  }
  std::vector<int> offset(tallies.size());
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < tallies.size(); ++i) {
    offset[i] = static_cast<int>(start % 8);
    start += tallies[i].extraBits;
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t sym = 0; sym < 256; ++sym) start += std::uint64_t{tallies[i].freq[s][sym]} * length[s][sym];
    }
  }
  std::vector<Span> spans(tallies.size());
  Spread(nchunks, [&](int i) {
    const std::size_t k = static_cast<std::size_t>(i);
    spans[k] = CountSpan(tallies[k].events, tallies[k].count, coder, offset[k]);
  });
  std::size_t stuffed = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    stuffed += spans[i].stuffed;
    if (i > 0 && offset[i] != 0) {
      const std::uint32_t shared = spans[i - 1].tail << (8 - offset[i]) | spans[i].head;
      if (shared == 0xFF) ++stuffed;
    }
  }
  const Span& last = spans.back();
  if (last.tailBits > 0 && last.tail == (1u << last.tailBits) - 1) ++stuffed;  // padded with ones
  trial.bytes += stuffed;
  trial.fits = trial.bytes < limit;
  return trial;
}

}  // namespace qv::camera::coding
