#include "states/fs_map.hpp"

#include "runtime/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

/// Reads a little-endian link of B bytes; all bytes 0xFF gives fs_npos.
template <int B>
inline unsigned long long read_link(const unsigned char* p) noexcept {
  if constexpr (B == 8) {
    unsigned long long v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    // Assembled in registers: a partial memcpy into a wider local stalls store forwarding.
    unsigned long long v = 0;
    for (int b = 0; b < B; ++b) v |= static_cast<unsigned long long>(p[b]) << (8 * b);
    return v == (1ULL << (8 * B)) - 1 ? fs_npos : v;
  }
}

inline unsigned long long read_link(const unsigned char* p, int bytes) noexcept {
  unsigned long long v = 0;
  std::memcpy(&v, p, static_cast<std::size_t>(bytes));
  return bytes < 8 && v == (1ULL << (8 * bytes)) - 1 ? fs_npos : v;
}

static_assert(std::endian::native == std::endian::little, "links are stored little-endian");

}  // namespace

std::uint64_t NStrHash::operator()(const unsigned char* s) const noexcept {
  std::uint64_t h = 5381;
  if (length < 0) {
    for (; *s; ++s) h = h * 33 + *s;
  } else {
    for (int i = 0; i < length; ++i) h = h * 33 + s[i];
  }
  return h;
}

bool NStrCompare::operator()(const unsigned char* a, const unsigned char* b) const noexcept {
  return std::memcmp(a, b, static_cast<std::size_t>(length)) == 0;
}

FsMap::FsMap(const FsArray& larger, const FsArray& smaller, bool generate)
    : _count(smaller.count()), m_(larger.m()), n_(larger.n() - 1), _larger(&larger), _smaller(&smaller) {
  // Fewest bytes b with count + 1 < 256^b, so that no index reads as the all-0xFF sentinel.
  const unsigned long long states = larger.count();
  _nbytes = 1;
  while (_nbytes < 8 && (states + 1) >> (8 * _nbytes) != 0) ++_nbytes;
  if (generate) this->generate();
}

unsigned long long FsMap::size() const noexcept {
  return _count * static_cast<unsigned long long>(m_ > 0 ? m_ : 0) * static_cast<unsigned long long>(_nbytes);
}

void FsMap::generate() const {
  if (_links) return;
  _larger->generate();
  _smaller->generate();
  const unsigned long long bytes = size();
  check_memory(static_cast<double>(_count) * (m_ > 0 ? m_ : 0) * _nbytes,
               fmt::format("the FsMap of {} modes from {} to {} photons", m_, n_, n_ + 1),
               fmt::format("{} states, {}-byte links", _count, _nbytes));
  auto links = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  std::memset(links.get(), 0xFF, bytes);

  // Arrays that do not form consecutive layers of one space keep every link at fs_npos.
  const int n = n_;
  const unsigned long long big_count = _larger->count();
  if (_smaller->m() != m_ || _smaller->n() != n || n < 0 || _count == 0 || big_count == 0 || m_ == 0) {
    _links = std::move(links);
    return;
  }
  const std::size_t nb = static_cast<std::size_t>(n);
  const std::size_t row_bytes = static_cast<std::size_t>(m_) * static_cast<std::size_t>(_nbytes);
  const unsigned char* small_buf = _smaller->get_buffer(0);
  const unsigned char* big_buf = _larger->get_buffer(0);

  // Removing a photon of mode k keeps the natural order, so over the larger array in order the
  // states t - 1_k rise strictly: one forward cursor per mode into the smaller array finds them
  // all in a single pass, without any index.
  std::vector<unsigned long long> cursor(static_cast<std::size_t>(m_), 0);
  std::vector<unsigned char> key(nb + 1);
  unsigned char* out = links.get();
  for (unsigned long long i = 0; i < big_count; ++i) {
    const unsigned char* t = big_buf + i * (nb + 1);
    // One removal per occupied mode, at the last photon of its run: t without photon p.
    for (std::size_t p = 0; p <= nb; ++p) {
      if (p < nb && t[p + 1] == t[p]) continue;
      std::memcpy(key.data(), t, p);
      std::memcpy(key.data() + p, t + p + 1, nb - p);
      unsigned long long& r = cursor[t[p]];
      int cmp = -1;
      while (r < _count && (cmp = std::memcmp(small_buf + r * nb, key.data(), nb)) < 0) ++r;
      if (r == _count || cmp != 0) continue;  // not in the smaller array
      std::memcpy(out + r * row_bytes + static_cast<std::size_t>(t[p]) * static_cast<std::size_t>(_nbytes), &i,
                  static_cast<std::size_t>(_nbytes));
    }
  }
  _links = std::move(links);
}

unsigned long long FsMap::get(unsigned long long idx, int mk) const {
  // Compared unsigned, so a negative mode is refused the same way.
  if (static_cast<unsigned>(mk) >= static_cast<unsigned>(m_ > 0 ? m_ : 0)) throw std::out_of_range("mode id too large");
  if (idx >= _count) throw std::out_of_range("idx too large");
  generate();
  const std::size_t offset = (static_cast<std::size_t>(idx) * static_cast<std::size_t>(m_) + static_cast<std::size_t>(mk)) *
                             static_cast<std::size_t>(_nbytes);
  return read_link(_links.get() + offset, _nbytes);
}

template <int Bytes>
void FsMap::slos_layer(const std::complex<double>* column, std::complex<double>* out,
                       const std::complex<double>* in, unsigned long long in_count) const {
  const std::size_t m = static_cast<std::size_t>(m_);
  const unsigned char* row = _links.get();
  for (unsigned long long i = 0; i < in_count; ++i) {
    const std::complex<double> a = in[i];
    for (std::size_t j = 0; j < m; ++j, row += Bytes) {
      const unsigned long long t = read_link<Bytes>(row);
      if (t != fs_npos) out[t] += a * column[j];
    }
  }
}

void FsMap::compute_slos_layer(const std::complex<double>* u, int m_u, unsigned int col, std::complex<double>* out,
                               unsigned long long out_count, const std::complex<double>* in,
                               unsigned long long in_count) const {
  std::fill(out, out + out_count, std::complex<double>(0.0, 0.0));
  generate();
  // Column `col` of u, contiguous: u(j, col) = u[col + j*m_u].
  std::complex<double> column[FockState::max_modes];
  const int m = m_ < FockState::max_modes ? m_ : FockState::max_modes;
  for (int j = 0; j < m; ++j) column[j] = u[col + static_cast<std::size_t>(j) * static_cast<std::size_t>(m_u)];
  switch (_nbytes) {
    case 1: slos_layer<1>(column, out, in, in_count); break;
    case 2: slos_layer<2>(column, out, in, in_count); break;
    case 3: slos_layer<3>(column, out, in, in_count); break;
    case 4: slos_layer<4>(column, out, in, in_count); break;
    case 5: slos_layer<5>(column, out, in, in_count); break;
    case 6: slos_layer<6>(column, out, in, in_count); break;
    case 7: slos_layer<7>(column, out, in, in_count); break;
    default: slos_layer<8>(column, out, in, in_count); break;
  }
}
