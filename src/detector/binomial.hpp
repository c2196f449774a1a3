#pragma once

namespace Detector {

/// C(n, k) = n! / (k! (n-k)!) as a double, 0 when k < 0 or k > n. Exact (the
/// integer value rounded once) wherever C(n, k) fits in 63 bits; beyond that the
/// multiplicative loop goes on in double, so no count up to 256 overflows.
double binomial(int n, int k);

}  // namespace Detector
