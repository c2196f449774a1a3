// SLAP against SLOS_V3 on the same inputs: one photon in each of m modes, a Haar-random unitary, without a
// mask and with a mask that keeps about 1 % of the outputs (one photon in mode m - 5, none after it). Each
// case runs in a child process of its own, so that the kernel's peak resident size of that child (wait4's
// ru_maxrss) is the peak of that case alone; the child times the amplitude computation (map or walk
// included) and reports it with a checksum of the amplitudes through a pipe. Printed: the times, the time
// per output state and the peaks, then SLAP / SLOS_V3 ratios.
//
//   build/lucerna_slap_bench [repeats [m ...]]   (default 1 process per case, the fastest kept; m = 12 and 14)
#include "backend/slap/slap.hpp"
#include "backend/slos/slos_v3.hpp"
#include "bench_util.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

struct Result {
  double seconds = 0;
  double outputs = 0;
  double probability = 0;          // sum of |a|^2
  std::complex<double> checksum;  // sum of a_i cos(i)
  double peak_mb = 0;             // of the child process
  bool ok = false;
};

/// One photon in mode m - 5 and none in the last four: about 1 % of the states of m = n = 12 or 14.
FsMask one_percent_mask(int m) {
  std::string condition(static_cast<std::size_t>(m), '*');
  condition.replace(static_cast<std::size_t>(m - 5), 5, "10000");
  return FsMask(m, m, condition);
}

template <typename Backend_t>
Result run_case(int m, bool masked) {
  Backend_t backend;
  backend.setUnitary(bench::haar_unitary(m));
  backend.setInputState(FockState(std::vector<int>(static_cast<std::size_t>(m), 1)));
  backend.setMask(masked ? std::optional<FsMask>(one_percent_mask(m)) : std::nullopt);
  const auto start = bench::Clock::now();
  const std::vector<std::complex<double>>& amplitudes = backend.getAmplitudes();
  Result r;
  r.seconds = bench::seconds_since(start);
  r.outputs = static_cast<double>(amplitudes.size());
  for (std::size_t i = 0; i < amplitudes.size(); ++i) {
    r.probability += std::norm(amplitudes[i]);
    r.checksum += amplitudes[i] * std::cos(static_cast<double>(i));
  }
  r.ok = true;
  return r;
}

/// Runs the case in a child process; the peak resident size is the child's own.
Result in_child(bool slap, int m, bool masked) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Result r = slap ? run_case<Backend::SLAP>(m, masked) : run_case<Backend::SLOS_V3>(m, masked);
    if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return Result{};
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB on Linux
  return r;
}

Result fastest(bool slap, int m, bool masked, int repeats) {
  Result best;
  for (int k = 0; k < repeats; ++k) {
    const Result r = in_child(slap, m, masked);
    if (!r.ok) return r;
    if (!best.ok || r.seconds < best.seconds) best = r;
  }
  return best;
}

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  std::vector<int> sizes;
  for (int k = 2; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
  if (sizes.empty()) sizes = {12, 14};
  std::printf("SLAP against SLOS_V3, one photon per mode, fastest of %d process(es) per case; load average %.1f\n",
              repeats, load_average());
  // A child that computes nothing: the resident size every process starts with.
  const Result idle = in_child(true, 1, false);
  std::printf("baseline peak of a child process: %.1f MB\n\n", idle.peak_mb);
  std::printf("%-8s %-7s %-8s %10s %12s %12s %11s %10s\n", "(m, n)", "mask", "backend", "outputs", "time (s)",
              "ns/output", "peak (MB)", "sum |a|^2");
  for (const int m : sizes) {
    for (const bool masked : {false, true}) {
      const Result slos = fastest(false, m, masked, repeats);
      const Result slap = fastest(true, m, masked, repeats);
      const char* mask = masked ? "~1 %" : "none";
      for (const auto& [name, r] : {std::pair{"SLOS_V3", slos}, std::pair{"SLAP", slap}}) {
        if (!r.ok) {
          std::printf("(%d, %d) %-7s %-8s failed\n", m, m, mask, name);
          continue;
        }
        std::printf("(%d, %d) %-7s %-8s %10.0f %12.3f %12.1f %11.1f %10.6f\n", m, m, mask, name, r.outputs,
                    r.seconds, r.seconds / r.outputs * 1e9, r.peak_mb, r.probability);
      }
      if (slos.ok && slap.ok) {
        const bool agree = slos.outputs == slap.outputs && std::abs(slos.checksum - slap.checksum) < 1e-9;
        std::printf("%-25s time x%.2f   time/output x%.2f   peak x%.3f   amplitudes %s   (load %.1f)\n",
                    "  SLAP / SLOS_V3:", slap.seconds / slos.seconds,
                    (slap.seconds / slap.outputs) / (slos.seconds / slos.outputs), slap.peak_mb / slos.peak_mb,
                    agree ? "agree" : "DIFFER", load_average());
      }
    }
  }
  return 0;
}
