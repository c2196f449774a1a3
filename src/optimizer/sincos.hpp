#pragma once

#include <cmath>
#include <cstdint>

namespace Circuit {

/// sin(x) and cos(x) to within an ulp or so, about twice as fast as the C
/// library's sincos for the moderate angles of a two-angle fit: x reduced by
/// k pi/2 in three parts (Cody-Waite), then fdlibm's kernel polynomials on
/// [-pi/4, pi/4]. Angles beyond 2^20 go to the C library.
inline void fastSinCos(double x, double& s, double& c) {
  if (!(std::fabs(x) < 1048576.0)) {
    s = std::sin(x);
    c = std::cos(x);
    return;
  }
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2_1 = 1.57079632673412561417e+00;   // first 33 bits of pi/2
  constexpr double kPio2_2 = 6.07710050630396597660e-11;   // next 33 bits
  constexpr double kPio2_3 = 2.02226624879595063154e-21;   // the rest
  double const k = std::nearbyint(x * kTwoOverPi);
  double const r = ((x - k * kPio2_1) - k * kPio2_2) - k * kPio2_3;
  double const z = r * r;
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  double const sinR = r + r * z * (S1 + z * (S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)))));
  double const half = 0.5 * z, w = 1.0 - half;
  double const cosR =
      w + (((1.0 - w) - half) + z * z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6))))));
  switch (static_cast<std::int64_t>(k) & 3) {
    case 0: s = sinR; c = cosR; break;
    case 1: s = cosR; c = -sinR; break;
    case 2: s = -sinR; c = -cosR; break;
    default: s = -cosR; c = sinR; break;
  }
}

}  // namespace Circuit
