#pragma once

#include <boost/container_hash/hash.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>

// State hashes fix the iteration order of every map keyed by states (and with it text forms and
// sampling), so they reproduce Boost's 64-bit container-hash scheme bit for bit.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "state hashes assume a 64-bit size_t");

/// Golden-ratio constant that Boost's hash_combine adds to the seed.
inline constexpr std::uint64_t hash_combine_constant = 0x9e3779b9;

/// Boost's 64-bit mix: x ^= x>>32; x *= 0x0e9846af9b1a615d; x ^= x>>32; x *= 0x0e9846af9b1a615d; x ^= x>>28.
constexpr std::uint64_t hash_mix(std::uint64_t x) noexcept {
  constexpr std::uint64_t m = 0x0e9846af9b1a615dULL;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 32;
  x *= m;
  x ^= x >> 28;
  return x;
}

/// boost::hash_combine of a 64-bit value: seed = hash_mix(seed + 0x9e3779b9 + value).
inline void hash_combine(std::uint64_t& seed, std::uint64_t value) noexcept {
  std::size_t s = seed;
  boost::hash_combine(s, static_cast<std::size_t>(value));
  seed = s;
}

namespace hash_bytes_detail {

/// High 64 bits xor low 64 bits of the 128-bit product a*b.
inline std::uint64_t mulx(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);  // the scheme reads little-endian words; x86-64 and ARM64 are
  return v;
}

inline std::uint64_t load32(const unsigned char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace hash_bytes_detail

/// Boost's 64-bit range hash of a byte sequence (the mulx form of Boost 1.83+, which 1.81 lacks),
/// read 8 bytes at a time; `seed` 0 gives boost::hash_range(first, first + size).
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t size, std::uint64_t seed = 0) noexcept {
  using hash_bytes_detail::load32;
  using hash_bytes_detail::load64;
  using hash_bytes_detail::mulx;
  constexpr std::uint64_t q = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t k = 0xdf442d22ce4859b9ULL;

  std::uint64_t w = mulx(seed + q, k);
  std::uint64_t h = w ^ size;

  std::size_t n = size;
  for (; n >= 8; p += 8, n -= 8) {
    w += q;
    h ^= mulx(load64(p) + w, k);
  }

  std::uint64_t v = 0;
  if (n >= 4) {
    v = (load32(p + n - 4) << ((n - 4) * 8)) | load32(p);
  } else if (n >= 1) {
    const std::size_t x1 = (n - 1) & 2;
    const std::size_t x2 = n >> 1;
    v = (static_cast<std::uint64_t>(p[x1]) << (x1 * 8)) | (static_cast<std::uint64_t>(p[x2]) << (x2 * 8)) |
        static_cast<std::uint64_t>(p[0]);
  }
  w += q;
  h ^= mulx(v + w, k);
  return mulx(h + w, k);
}
