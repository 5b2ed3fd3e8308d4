// SHA-256 (FIPS 180-4): a portable block function, and one on the x86 SHA
// extensions, chosen once by what the CPU reports. Base layer.
#include "base/sha256.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tessarik {
namespace {

// One word per round: the portable rounds add kRound[t] into t1, and the SHA-extension path adds
// them four at a time to the message words, so both index it by round number.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Every call here passes n between 2 and 25, so neither shift reaches 32, which would be undefined
// for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Compresses `count` whole 64-byte blocks into `state`. Partial blocks are buffered by update(),
// so `data` always holds count * 64 bytes.
void blocks_portable(uint32_t* state, const uint8_t* data, size_t count) {
  for (; count > 0; --count, data += 64) {
    uint32_t w[64];
    // Message words are read big-endian, byte 0 highest, whatever the host byte order.
    for (int t = 0; t < 16; ++t)
      w[t] = uint32_t{data[4 * t]} << 24 | uint32_t{data[4 * t + 1]} << 16 |
             uint32_t{data[4 * t + 2]} << 8 | uint32_t{data[4 * t + 3]};
    // Expands the 16 input words to 64. Each new word uses the words 2, 7, 15 and 16 places back,
    // so the loop must run in order.
    for (int t = 16; t < 64; ++t) {
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Each round shifts the eight working values down one place, and only a and e take newly
    // computed values.
    for (int t = 0; t < 64; ++t) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRound[t] + w[t];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added into the chaining state, which the next block starts from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)
// Four rounds per step on the SHA extensions; the message schedule is kept
// as four groups of four words.
__attribute__((target("sha,sse4.1"))) void blocks_sha_ni(uint32_t* state, const uint8_t* data,
                                                         size_t count) {
  // A pshufb mask that reverses the bytes of each 32-bit lane, turning the big-endian message
  // words into lane values.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The eight state words are regrouped from ABCD/EFGH into the ABEF/CDGH pairs that sha256rnds2
  // works on. The block after the loop undoes this before storing.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; count > 0; --count, data += 64) {
    // Kept so that they can be added back after the block's 64 rounds.
    const __m128i abef = state0, cdgh = state1;
    __m128i m[4];
#pragma GCC unroll 16
    // Each step does four rounds. Steps 0-3 load the input. Later steps derive the next four
    // schedule words in a ring of four registers indexed by i & 3.
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
      } else {
        const __m128i w7 = _mm_alignr_epi8(m[(i - 1) & 3], m[(i - 2) & 3], 4);
        m[i & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[i & 3], m[(i - 3) & 3]), w7),
                                        m[(i - 1) & 3]);
      }
      __m128i msg = _mm_add_epi32(m[i & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
      // sha256rnds2 does two rounds with the low two words of msg. The 0x0E shuffle moves the high
      // pair down for the next two rounds.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);     // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);  // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

// Requires the SHA bit (leaf 7, EBX bit 29), SSSE3 for pshufb and alignr, and SSE4.1 for the
// blend. It answers false if either CPUID leaf is unavailable.
bool cpu_has_sha() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b >> 29) & 1;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  return sha && ssse3 && sse41;
}
#endif

using BlockFn = void (*)(uint32_t*, const uint8_t*, size_t);

BlockFn block_fn() {
#if defined(__x86_64__)
  // The function-local static runs the CPU check once, on first use.
  static const BlockFn fn = cpu_has_sha() ? blocks_sha_ni : blocks_portable;
  return fn;
#else
  return blocks_portable;
#endif
}

}  // namespace

void Sha256::blocks(const uint8_t* data, size_t count) { block_fn()(state_, data, count); }

// Fills the pending block first, then hashes whole blocks straight from the input and keeps the
// remainder. For example, with 60 pending bytes and n = 10, four bytes complete a block, and the
// other six become the new pending bytes.
void Sha256::update(std::span<const std::byte> data) {
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  total_bytes_ += n;
  if (pending_bytes_ > 0) {
    const size_t take = std::min(n, 64 - pending_bytes_);
    std::memcpy(pending_ + pending_bytes_, p, take);
    pending_bytes_ += take;
    p += take;
    n -= take;
    // When the input did not complete the block, n is 0 here, so nothing else is left to do.
    if (pending_bytes_ < 64) return;
    blocks(pending_, 1);
    pending_bytes_ = 0;
  }
  blocks(p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  std::memcpy(pending_, p, n);
  pending_bytes_ = n;
}

Sha256::Digest Sha256::finish() {
  // The bit count is taken before the padding goes through update(), which adds its bytes to
  // total_bytes_.
  const uint64_t bits = total_bytes_ * 8;
  uint8_t tail[72] = {0x80};
  // The padding brings the total to a multiple of 64. With 10 bytes pending, pad is 46 and the
  // tail of 54 bytes makes 64. With 56 pending, pad is 64 and the tail of 72 bytes makes 128,
  // which is why tail holds 72 bytes.
  const size_t pad = (pending_bytes_ < 56 ? 56 : 120) - pending_bytes_;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(std::as_bytes(std::span(tail, pad + 8)));
  Digest out;
  // The digest is the eight state words, each written big-endian.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(state_[i] >> (24 - 8 * j));
  return out;
}

}  // namespace tessarik
