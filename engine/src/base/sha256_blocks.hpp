// SHA-256's block function on the CPU's own SHA instructions, for one message
// or two side by side. One message's blocks form a chain in which each round
// waits for the one before; two independent chains interleaved keep the
// instructions busy in each other's waits, so a thread hashes two messages in
// little more than the time of one.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx::sha256_blocks {

using State = std::array<std::uint32_t, 8>;

inline constexpr State kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// True when this CPU has the SHA instructions the functions below need; they
// must not be called otherwise.
bool available();

// Runs `blocks` 64-byte blocks at `data` through `state`.
void compress(State& state, const std::uint8_t* data, std::size_t blocks);

// compress(a, a_data, blocks) and compress(b, b_data, blocks), interleaved.
void compress_pair(State& a, const std::uint8_t* a_data, State& b, const std::uint8_t* b_data, std::size_t blocks);

}  // namespace qx::sha256_blocks
