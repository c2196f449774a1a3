#include "python/python_heap.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The integers of `line`, in order, at most `most`.
std::size_t integers(std::string_view line, double* out, std::size_t most) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < most;) {
    if (line[i] < '0' || line[i] > '9') {
      ++i;
      continue;
    }
    double value = 0;
    for (; i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == ','); ++i)
      if (line[i] != ',') value = value * 10 + (line[i] - '0');
    out[count++] = value;
  }
  return count;
}

}  // namespace

double python_free_number_bytes(double bytes) noexcept {
  if (!(bytes > 0)) return 0;
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* f = open_memstream(&text, &length);
  if (f == nullptr) return 0;
  // The allocator's report: a table of its block sizes (class, size, pools, blocks in use,
  // blocks free), then its totals, among them "N unused pools * P bytes" and "A arenas * S
  // bytes/arena".
  const bool reported = _PyObject_DebugMallocStats(f) != 0;
  std::fclose(f);
  double free = 0;
  if (reported && text != nullptr) {
    const std::string_view all(text, length);
    double row[5];
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = std::min(all.find('\n', at), all.size());
      const std::string_view line = all.substr(at, end - at);
      if (line.find('=') == std::string_view::npos && integers(line, row, 5) == 5 && row[1] == 32) free += 32 * row[4];
      at = end + 1;
    }
    const std::size_t pools_at = all.find(" unused pools * ");
    const std::size_t arenas_at = all.find(" bytes/arena");
    if (pools_at != std::string_view::npos && arenas_at != std::string_view::npos) {
      const std::size_t pools_line = all.rfind('\n', pools_at) + 1;
      const std::size_t arenas_line = all.rfind('\n', arenas_at) + 1;
      double pools[2] = {0, 0}, arena[2] = {0, 0};
      if (integers(all.substr(pools_line, all.find('=', pools_line) - pools_line), pools, 2) == 2 &&
          integers(all.substr(arenas_line, all.find('=', arenas_line) - arenas_line), arena, 2) == 2)
        free += std::max(0.0, pools[0] * pools[1] - arena[1]);
    }
  }
  std::free(text);
  return std::min(bytes, free);
}
