/*
 * Runs the SHA-256 block function on the CPU's SHA instructions, for one message or two at once.
 * Each call loads the eight state words into two registers, runs the blocks through a shared
 * template and stores the state back, so State alone carries a digest from call to call. Padding
 * and partial blocks are the caller's work. Callers must see available() return true first, since
 * the compress functions execute those instructions without checking.
 */
#include "base/sha256_blocks.hpp"

#include <cpuid.h>
#include <immintrin.h>

namespace qx::sha256_blocks {
namespace {

// The 16-byte alignment is required by the _mm_load_si128 that reads four constants per group.
alignas(16) constexpr std::uint32_t kShaRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define QX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The state as the instructions hold it: words A B E F in one register and
// C D G H in the other.
struct ShaLanes {
  __m128i abef;
  __m128i cdgh;
};

QX_SHA_TARGET inline ShaLanes load_lanes(const State& state) {
  // Written from high to low, the shuffles give C D A B and E F G H; joining their halves gives A
  // B E F and C D G H.
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

QX_SHA_TARGET inline void store_lanes(const ShaLanes& lanes, State& state) {
  const __m128i feba = _mm_shuffle_epi32(lanes.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(lanes.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// `blocks` blocks of each of N messages, the N chains interleaved round by
// round. The message schedule keeps four groups of four words per message.
template <int N>
QX_SHA_TARGET inline void interleave_chains(ShaLanes* lanes, const std::uint8_t* const* data, std::size_t blocks) {
  // Message words are big-endian, so each four bytes are reversed: 61 62 63 80 becomes 0x61626380.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i words[N][4];
    ShaLanes saved[N];
    for (int n = 0; n < N; ++n) saved[n] = lanes[n];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kShaRoundConstants[4 * group]));
#pragma GCC unroll 2
      for (int n = 0; n < N; ++n) {
        __m128i* w = words[n];
        if (group < 4) {
          const auto* at = reinterpret_cast<const __m128i*>(data[n] + 64 * b + 16 * group);
          w[group] = _mm_shuffle_epi8(_mm_loadu_si128(at), byte_swap);
        } else {
          // The slots form a ring in which the new group replaces the oldest. Group 4 builds words
          // 16 to 19 in w[0] from words 0 to 15, all still held in the four slots.
          __m128i next = _mm_sha256msg1_epu32(w[group % 4], w[(group + 1) % 4]);
          next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
          w[group % 4] = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
        }
        __m128i scheduled = _mm_add_epi32(w[group % 4], k);
        // Each call does two rounds and returns the new A B E F, while the old A B E F becomes C D
        // G H. The two calls therefore swap roles, and the names are right again after four
        // rounds.
        lanes[n].cdgh = _mm_sha256rnds2_epu32(lanes[n].cdgh, lanes[n].abef, scheduled);
        // The instruction reads only the low two words, so the upper pair is moved down.
        scheduled = _mm_shuffle_epi32(scheduled, 0x0E);
        lanes[n].abef = _mm_sha256rnds2_epu32(lanes[n].abef, lanes[n].cdgh, scheduled);
      }
    }
    for (int n = 0; n < N; ++n) {
      lanes[n].abef = _mm_add_epi32(lanes[n].abef, saved[n].abef);
      lanes[n].cdgh = _mm_add_epi32(lanes[n].cdgh, saved[n].cdgh);
    }
  }
}

}  // namespace

bool available() {
  // CPUID leaf 1: SSSE3 (ECX bit 9) and SSE4.1 (ECX bit 19); leaf 7: SHA
  // (EBX bit 29).
  static const bool has = [] {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool vectors = (ecx & (1u << 9)) != 0 && (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return vectors && (ebx & (1u << 29)) != 0;
  }();
  return has;
}

// Zero blocks read no data and leave the state as it was.
QX_SHA_TARGET void compress(State& state, const std::uint8_t* data, std::size_t blocks) {
  ShaLanes lanes = load_lanes(state);
  interleave_chains<1>(&lanes, &data, blocks);
  store_lanes(lanes, state);
}

// The states must be different objects: both are loaded before either is stored, so with one state
// the second store would overwrite the first result.
QX_SHA_TARGET void compress_pair(State& a, const std::uint8_t* a_data, State& b, const std::uint8_t* b_data,
                                 std::size_t blocks) {
  ShaLanes lanes[2] = {load_lanes(a), load_lanes(b)};
  const std::uint8_t* data[2] = {a_data, b_data};
  interleave_chains<2>(lanes, data, blocks);
  store_lanes(lanes[0], a);
  store_lanes(lanes[1], b);
}

}  // namespace qx::sha256_blocks

#undef QX_SHA_TARGET
