// Strong simulation at scale: for SLOS_V3 and SLOS_V2 on m modes and n single photons (one Haar
// unitary), the time of each step a user waits for (map or space build, one propagation, the
// probability vector, the output distribution) and the memory held and at peak. Each case runs
// in a child process of its own, so that the peak of one case cannot hide in another's.
//
//   lucerna_slos_scale [m n]...     default: 12 6  20 8  20 10
//
// held: resident growth with the backend (map, amplitudes), the probability vector and the
// distribution all alive at the end; peak: the highest resident growth during the case.
// map_held / map_peak: the same over the map build alone.
#include "backend/slos/slos_v2.hpp"
#include "backend/slos/slos_v3.hpp"
#include "bench_util.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::Clock;
using bench::haar_unitary;
using bench::reset_peak;
using bench::seconds_since;

/// A field of /proc/self/status ("VmRSS:", "VmHWM:") in MB.
double status_mb(const char* field) { return bench::status_kb(field) / 1024.0; }

struct Figures {
  double outputs = 0, build = 0, propagation = 0, probabilities = 0, distribution = 0;
  double map_held = 0, map_peak = 0, held = 0, peak = 0;
};

template <typename Backend_t>
Figures run_case(int m, int n) {
  Figures f;
  malloc_trim(0);
  const double rss0 = status_mb("VmRSS:");
  reset_peak();
  std::mt19937 gen(137);
  const ComplexMatrix u1 = haar_unitary(m, gen), u2 = haar_unitary(m, gen);

  Backend_t backend;
  backend.setUnitary(u1);
  backend.setInputState(bench::spread_input(n, m));
  auto start = Clock::now();
  backend.compile(n);
  f.build = seconds_since(start);
  f.map_held = status_mb("VmRSS:") - rss0;
  f.map_peak = status_mb("VmHWM:") - rss0;
  backend.getAmplitudes();

  // Propagation with the map kept: a new unitary of the same size, best of a few.
  const int reps = n <= 8 ? 5 : 2;
  f.propagation = 1e30;
  for (int r = 0; r < reps; ++r) {
    backend.setUnitary(r % 2 ? u1 : u2);
    start = Clock::now();
    backend.getAmplitudes();
    f.propagation = std::min(f.propagation, seconds_since(start));
  }

  start = Clock::now();
  const std::vector<double> probabilities = backend.computeProbabilities();
  f.probabilities = seconds_since(start);
  start = Clock::now();
  const BasicStateDistribution distribution = backend.computeProbabilityDistribution();
  f.distribution = seconds_since(start);
  f.held = status_mb("VmRSS:") - rss0;
  f.peak = status_mb("VmHWM:") - rss0;
  f.outputs = static_cast<double>(probabilities.size());
  if (distribution.size() > probabilities.size()) std::abort();
  return f;
}

/// Runs the case in a child process; false when the child failed.
template <typename Backend_t>
bool fork_case(int m, int n, Figures& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    const Figures f = run_case<Backend_t>(m, n);
    const ssize_t written = write(fds[1], &f, sizeof f);
    _exit(written == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t got = read(fds[0], &out, sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got == static_cast<ssize_t>(sizeof out) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

template <typename Backend_t>
void report(const char* name, const std::vector<std::pair<int, int>>& cases) {
  std::printf("%s\n", name);
  std::printf("%4s %3s %10s %9s %9s %9s %9s %10s %10s %9s %9s %9s %9s %9s %6s\n", "m", "n", "outputs",
              "build_s", "prop_s", "probs_s", "dist_s", "dist/prob", "build/prop", "map_held", "map_peak",
              "held_MB", "peak_MB", "pk/held", "load");
  for (const auto& [m, n] : cases) {
    const double load = load_average();
    Figures f;
    if (!fork_case<Backend_t>(m, n, f)) {
      std::printf("%4d %3d   failed\n", m, n);
      continue;
    }
    std::printf("%4d %3d %10.0f %9.4f %9.4f %9.4f %9.4f %10.2f %10.2f %9.1f %9.1f %9.1f %9.1f %9.2f %6.2f\n", m, n,
                f.outputs, f.build, f.propagation, f.probabilities, f.distribution, f.distribution / f.probabilities,
                f.build / f.propagation, f.map_held, f.map_peak, f.held, f.peak, f.peak / f.held, load);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> cases;
  for (int i = 1; i + 1 < argc; i += 2) cases.emplace_back(std::atoi(argv[i]), std::atoi(argv[i + 1]));
  if (cases.empty()) cases = {{12, 6}, {20, 8}, {20, 10}};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  report<Backend::SLOS_V3>("SLOS_V3 (build: link map)", cases);
  report<Backend::SLOS_V2>("SLOS_V2 (build: Fock space)", cases);
  return 0;
}
