// Entry of the benchmark program: Google Benchmark's own, except that on the console a counter
// that is not a rate prints as a plain number in the unit its name gives (build_ms=0.5310,
// peak_MB=2.125), where the library would add SI prefixes that read as another unit (531u ms).
// Rates keep the library's form (n2^n=21.87G/s); other output formats are left as they are.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// Four significant digits in fixed notation; whole numbers without decimals.
std::string plain_number(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  if (value == std::floor(value) && std::abs(value) < 1e15) return fmt::format("{:.0f}", value);
  const int magnitude = value == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::abs(value))));
  return fmt::format("{:.{}f}", value, std::clamp(3 - magnitude, 0, 9));
}

class PlainCounterReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& reports) override {
    std::vector<Run> shown = reports;
    for (Run& run : shown) {
      std::string text = run.report_label;
      for (auto it = run.counters.begin(); it != run.counters.end();) {
        if (it->second.flags & benchmark::Counter::kIsRate) {
          ++it;
          continue;
        }
        text += fmt::format("{}{}={}", text.empty() ? "" : " ", it->first, plain_number(it->second.value));
        it = run.counters.erase(it);
      }
      run.report_label = text;
    }
    ConsoleReporter::ReportRuns(shown);
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PlainCounterReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_Color
                                                       : benchmark::ConsoleReporter::OO_None);
  if (console)
    benchmark::RunSpecifiedBenchmarks(&reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
