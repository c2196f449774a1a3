#include "backend/clifford/permanent/permanent.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/clifford/permanent/gray_lanes.hpp"
#include "backend/clifford/permanent/worker_share.hpp"
#include "runtime/config.hpp"
#include "runtime/parallel.hpp"

namespace {

using namespace permanent_simd;

/// Ryser's subset counter has 64 bits.
constexpr unsigned kMaxRyserSize = 63;

/// Integers are summed and multiplied as unsigned values: wrap-around is then
/// defined, and the result is still exact modulo 2^64.
template <class T>
struct Arith {
  using type = T;
};
template <>
struct Arith<long long> {
  using type = unsigned long long;
};

template <class T>
T product(const std::vector<T>& v) {
  T p = T(1);
  for (const T& x : v) p = mul(p, x);
  return p;
}

// ---- Glynn

template <class T>
T glynn_scalar(const PermanentView<T>& a) {
  const int n = static_cast<int>(a.cols());
  std::vector<T> half(n);
  for (int r = 0; r < n; ++r) {
    T s{};
    for (int c = 0; c < n; ++c) s += a(r, c);
    half[r] = s * 0.5;
  }
  T total = product(half);
  const std::uint64_t steps = std::uint64_t{1} << (n - 1);
  for (std::uint64_t t = 1; t < steps; ++t) {
    const int z = std::countr_zero(t);
    const bool now_minus = ((t ^ (t >> 1)) >> z) & 1;
    for (int r = 0; r < n; ++r) half[r] += now_minus ? -a(r, z) : a(r, z);
    const T p = product(half);
    if (t & 1)
      total -= p;
    else
      total += p;
  }
  return total * 2.0;
}

// Columns 0..k-1 walk inside a block, columns k..n-2 are fixed per lane by the
// bits of the block number, column n-1 keeps the sign +1.
template <class T>
T glynn_lanes(const PermanentView<T>& a, int k) {
  using L = typename LanesFor<T>::type;
  constexpr int W = L::kWidth;
  const int n = static_cast<int>(a.cols());
  const int high = n - 1 - k;
  const std::vector<T> table = gray_table<T>(n, k, T(-0.5), T(0.5), [&](int r, int c) { return a(r, c); });
  std::vector<L> base(n);
  std::vector<Accumulator<T>> totals(W);
  const std::uint64_t blocks = std::uint64_t{1} << high;
  for (std::uint64_t q0 = 0; q0 < blocks; q0 += W) {
    for (int l = 0; l < W; ++l) {
      const std::uint64_t q = q0 + l;
      for (int r = 0; r < n; ++r) {
        T s = a(r, n - 1) * 0.5;
        for (int c = 0; c < high; ++c) s += ((q >> c) & 1) ? a(r, k + c) * -0.5 : a(r, k + c) * 0.5;
        base[r].set(l, s);
      }
    }
    const L sums = alternating_product_sum(base.data(), table.data(), n, std::size_t{1} << k);
    for (int l = 0; l < W; ++l) {
      const T s = sums.get(l);
      totals[l].add(std::popcount(q0 + l) & 1 ? -s : s);
    }
  }
  Accumulator<T> total;
  for (const auto& t : totals) total.add(t.value());
  return total.value() * 2.0;
}

// ---- Ryser

/// Ranges [first, last) of subset indices, or of blocks of them.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <class S, class A>
A ryser_scalar(const S* data, std::uint64_t first, std::uint64_t last, unsigned n, std::vector<int>& columns,
               std::vector<A>& sums) {
  A acc{};
  int count = 0;
  int change = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    count = dec2idxarr(columns, change, static_cast<unsigned long>(i ^ (i >> 1)), count);
    if (change > 0) {
      for (unsigned r = 0; r < n; ++r) sums[r] += A(data[r * n + (change - 1)]);
    } else if (change < 0) {
      for (unsigned r = 0; r < n; ++r) sums[r] -= A(data[r * n + ~change]);
    } else {
      for (unsigned r = 0; r < n; ++r) {
        A s{};
        for (int m = 0; m < count; ++m) s += A(data[r * n + columns[m]]);
        sums[r] = s;
      }
    }
    const A p = product(sums);
    if ((n - count) % 2 == 0)
      acc += p;
    else
      acc -= p;
  }
  return acc;
}

// Index q·2^k + t selects the columns (gray(q) << k) plus a k-bit pattern that
// runs through all 2^k subsets of the low columns as t does; a block is thus
// the high set of gray(q) with every low subset, summed in any order.
//
// Each range [qa, qb) of blocks gets W lane totals: block q adds to total (q − qa) mod W, in
// increasing q, and the range's sum is its totals added in lane order. The blocks of all the
// ranges fill the lanes side by side; a lane's arithmetic never depends on the others, so each
// range sums to the same bits as it would alone.
template <class S, class A>
std::vector<A> ryser_lanes(const S* data, const Ranges& ranges, unsigned n, int k) {
  using L = typename LanesFor<A>::type;
  constexpr int W = L::kWidth;
  const int rows = static_cast<int>(n);
  const std::vector<A> table =
      gray_table<A>(rows, k, A(1), A(0), [&](int r, int c) { return A(data[r * n + c]); });
  std::vector<L> base(rows);
  std::vector<std::vector<Accumulator<A>>> totals(ranges.size(), std::vector<Accumulator<A>>(W));
  std::size_t owners[W];
  std::uint64_t blocks[W];
  std::size_t range = 0;
  std::uint64_t q = ranges.empty() ? 0 : ranges[0].first;
  for (;;) {
    int active = 0;
    for (; active < W; ++active) {
      while (range < ranges.size() && q >= ranges[range].second)
        if (++range < ranges.size()) q = ranges[range].first;
      if (range == ranges.size()) break;
      owners[active] = range;
      blocks[active] = q++;
    }
    if (active == 0) break;
    for (int l = 0; l < active; ++l) {
      const std::uint64_t gray = blocks[l] ^ (blocks[l] >> 1);
      for (int r = 0; r < rows; ++r) {
        A s{};
        for (std::uint64_t g = gray; g != 0; g &= g - 1)
          s += A(data[r * n + k + static_cast<unsigned>(std::countr_zero(g))]);
        base[r].set(l, s);
      }
    }
    // Idle lanes repeat the last block and are left out of the totals.
    for (int l = active; l < W; ++l)
      for (int r = 0; r < rows; ++r) base[r].set(l, base[r].get(active - 1));
    const L sums = alternating_product_sum(base.data(), table.data(), rows, std::size_t{1} << k);
    for (int l = 0; l < active; ++l) {
      const A s = sums.get(l);
      const std::uint64_t lane = (blocks[l] - ranges[owners[l]].first) % W;
      const bool odd = (n - std::popcount(blocks[l] ^ (blocks[l] >> 1))) & 1;
      totals[owners[l]][lane].add(odd ? A(-s) : s);
    }
  }
  std::vector<A> results(ranges.size());
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    Accumulator<A> total;
    for (const auto& t : totals[j]) total.add(t.value());
    results[j] = total.value();
  }
  return results;
}

/// How ryser_ranges sums the subset indices [first, last): blocks of 2^k of them (k > 0) side by
/// side in lanes over [lo, hi), single steps before and after; all in single steps (k = 0) where
/// too few blocks would fill the lanes.
struct RyserPlan {
  int k = 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

template <class A>
RyserPlan ryser_plan(std::uint64_t first, std::uint64_t last, unsigned n) {
  using L = typename LanesFor<A>::type;
  constexpr int W = L::kWidth;
  if (first >= last) return {};
  const std::uint64_t length = last - first;
  int k = std::min<int>(kMaxLowBits, static_cast<int>(n) - lane_bits<L>());
  while (k > kMinLowBits && (length >> k) < std::uint64_t{W} + 2) --k;
  if (k < kMinLowBits || (length >> k) < 2) return {};
  const std::uint64_t step = std::uint64_t{1} << k;
  return {k, (first + step - 1) & ~(step - 1), last & ~(step - 1)};
}

/// Ryser's terms of each range of subset indices, each summed as if alone; the blocks of the
/// ranges that share a block size fill the lanes together.
template <class S>
std::vector<typename Arith<S>::type> ryser_ranges(const S* data, const Ranges& ranges, unsigned n) {
  using A = typename Arith<S>::type;
  std::vector<RyserPlan> plans(ranges.size());
  for (std::size_t j = 0; j < ranges.size(); ++j) plans[j] = ryser_plan<A>(ranges[j].first, ranges[j].second, n);
  std::vector<A> lanes(ranges.size());
  for (int k = kMinLowBits; k <= kMaxLowBits; ++k) {
    std::vector<std::size_t> sharing;
    Ranges blocks;
    for (std::size_t j = 0; j < ranges.size(); ++j)
      if (plans[j].k == k) {
        sharing.push_back(j);
        blocks.emplace_back(plans[j].lo >> k, plans[j].hi >> k);
      }
    if (sharing.empty()) continue;
    const std::vector<A> sums = ryser_lanes<S, A>(data, blocks, n, k);
    for (std::size_t i = 0; i < sharing.size(); ++i) lanes[sharing[i]] = sums[i];
  }
  std::vector<int> columns(n);
  std::vector<A> sums(n);
  std::vector<A> results(ranges.size());
  for (std::size_t j = 0; j < ranges.size(); ++j) {
    const auto [first, last] = ranges[j];
    const RyserPlan& plan = plans[j];
    if (plan.k == 0) {
      results[j] = ryser_scalar(data, first, last, n, columns, sums);
      continue;
    }
    A result = ryser_scalar(data, first, plan.lo, n, columns, sums);
    result += lanes[j];
    result += ryser_scalar(data, plan.hi, last, n, columns, sums);
    results[j] = result;
  }
  return results;
}

/// Seconds per row of a step of Ryser's sum on one thread, in lanes and in single steps, as
/// measured where workers start to pay (n of 14 to 19).
template <class S>
constexpr double kLaneRowSeconds = std::is_same_v<S, std::complex<double>> ? 0.19e-9 : 0.075e-9;
template <class S>
constexpr double kSingleRowSeconds = std::is_same_v<S, std::complex<double>> ? 3e-9 : 2e-9;

/// Seconds on one thread of Ryser's terms over `chunks`, each summed as ryser_ranges plans it: a
/// chunk whose bounds are not multiples of its block size takes single steps up to the first block
/// and after the last.
template <class S>
double ryser_seconds(const Ranges& chunks, unsigned n) {
  double lanes = 0;
  double single = 0;
  for (const auto& [first, last] : chunks) {
    const RyserPlan plan = ryser_plan<typename Arith<S>::type>(first, last, n);
    const double laned = plan.k == 0 ? 0.0 : static_cast<double>(plan.hi - plan.lo);
    lanes += laned;
    single += static_cast<double>(last - first) - laned;
  }
  return n * (lanes * kLaneRowSeconds<S> + single * kSingleRowSeconds<S>);
}

template <class S>
S permanent_ryser(const PermanentView<S>& a, unsigned threads) {
  const std::uint64_t n = static_cast<std::uint64_t>(a.cols());
  // The empty matrix has the single empty permutation.
  if (n == 0) return S(1);
  if (a.data() == nullptr) throw std::invalid_argument("A is null");
  if (n > kMaxRyserSize) throw std::invalid_argument("Ryser's formula supports at most 63 rows and columns");
  // The chunks index a contiguous buffer; only a view with padded rows needs a copy.
  PermanentMatrix<S> packed;
  const S* data = a.data();
  if (n > 1 && a.outerStride() != a.cols()) {
    packed = a;
    data = packed.data();
  }
  const std::uint64_t total = std::uint64_t{1} << n;
  // No worker without a term of the sum to add.
  threads = static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, total));
  const std::uint64_t chunk = total / threads;
  Ranges chunks(threads);
  for (unsigned j = 0; j < threads; ++j) chunks[j] = {j == 0 ? 1 : j * chunk, j + 1 < threads ? (j + 1) * chunk : total};
  // One chunk per thread, summed in chunk order whatever the threads that run them.
  const unsigned running =
      permanent_threads::threads_worth_starting(ryser_seconds<S>(chunks, static_cast<unsigned>(n)), threads, threads);
  std::vector<S> sums(threads);
  if (running == 1) {
    // All on this thread: the chunks' blocks share the lanes.
    const auto here = ryser_ranges(data, chunks, static_cast<unsigned>(n));
    std::transform(here.begin(), here.end(), sums.begin(), [](const auto& s) { return static_cast<S>(s); });
  } else {
    for_each_chunk(threads, running, [&](std::size_t j) {
      sums[j] = permanentRyserChunk<S>(data, chunks[j].first, chunks[j].second, static_cast<unsigned>(n));
    });
  }
  typename Arith<S>::type sum{};
  for (const S& s : sums) sum += static_cast<typename Arith<S>::type>(s);
  return static_cast<S>(sum);
}

template <class S>
S permanent_body(const PermanentView<S>& a, const std::string& ptype, const Config& shared) {
  if (a.rows() != a.cols()) throw std::runtime_error("Input should have size [N,N]");
  const Config cfg = shared;
  const auto configured = static_cast<std::int32_t>(cfg.compute_max_thread_count);
  if (ptype == "glynn" || (ptype.empty() && (configured == 1 || configured == 2))) {
    if constexpr (std::is_integral_v<S>)
      throw std::invalid_argument("Cannot use Glynn for int");
    else
      return permanentGlynn<S>(a);
  }
  return permanent_ryser(a, effective_thread_count(cfg));
}

}  // namespace

template <class T>
T permanentGlynn(const PermanentView<T>& a) {
  using L = typename LanesFor<T>::type;
  const int n = static_cast<int>(a.cols());
  if (n < 1) return T(1);
  // The sign-vector counter has 64 bits; larger sizes would silently sum nothing.
  if (n > kMaxExactPermanentSize) throw std::invalid_argument("Glynn's formula supports at most 64 rows and columns");
  const int k = std::min(kMaxLowBits, n - 1 - lane_bits<L>());
  return k >= kMinLowBits ? glynn_lanes(a, k) : glynn_scalar(a);
}

template <class T>
T permanentRyserChunk(const T* data, std::size_t first, std::size_t last, unsigned int n) {
  if (first >= last) return T{};
  return static_cast<T>(ryser_ranges(data, {{first, last}}, n).front());
}

int dec2idxarr(std::vector<int>& columns, int& change, unsigned long gray, int count) {
  change = 0;
  if (gray == 0) return 0;
  if (count == 0) {
    int k = 0;
    for (unsigned long g = gray; g != 0; g &= g - 1) columns[k++] = std::countr_zero(g);
    return k;
  }
  int i = 0;
  for (int j = 0; j < 64 && (gray >> j) != 0; ++j) {
    if ((gray >> j) & 1) {
      if (i == count) {
        change = j + 1;
        columns[count] = j;
        return count + 1;
      }
      if (columns[i] == j) {
        ++i;
        continue;
      }
      change = j + 1;
      std::copy_backward(columns.begin() + i, columns.begin() + count, columns.begin() + count + 1);
      columns[i] = j;
      return count + 1;
    }
    if (i < count && columns[i] == j) {
      change = ~j;
      std::copy(columns.begin() + i + 1, columns.begin() + count, columns.begin() + i);
      return count - 1;
    }
  }
  return i;
}

long long permanent_in(const PermanentView<long long>& a, const std::string& ptype, const Config& cfg) {
  return permanent_body<long long>(a, ptype, cfg);
}

double permanent_fl(const PermanentView<double>& a, const std::string& ptype, const Config& cfg) {
  return permanent_body<double>(a, ptype, cfg);
}

std::complex<double> permanent_cx(const PermanentView<std::complex<double>>& a, const std::string& ptype,
                                  const Config& cfg) {
  return permanent_body<std::complex<double>>(a, ptype, cfg);
}

template double permanentGlynn<double>(const PermanentView<double>&);
template std::complex<double> permanentGlynn<std::complex<double>>(const PermanentView<std::complex<double>>&);
template long long permanentRyserChunk<long long>(const long long*, std::size_t, std::size_t, unsigned int);
template double permanentRyserChunk<double>(const double*, std::size_t, std::size_t, unsigned int);
template std::complex<double> permanentRyserChunk<std::complex<double>>(const std::complex<double>*, std::size_t,
                                                                        std::size_t, unsigned int);
