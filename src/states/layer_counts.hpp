#pragma once

#include <vector>

class FsMask;

/// Sizes of the photon layers 0..n of the Fock space of m modes under an output mask, counted
/// without walking the space, in double precision so that they saturate instead of wrapping.
/// They size what a computation over the space will hold before it is made.
struct LayerCounts {
  /// All states of layer k: C(m + k - 1, k).
  std::vector<double> full;
  /// The states of layer k that the mask's incomplete test accepts (a masked FsArray of k photons).
  std::vector<double> matching;
  /// The states of layer k from which an accepted state of n photons can still be reached.
  std::vector<double> live;
  /// links[k], k < n: the pairs (live state s of layer k, mode j) whose s + 1_j is live.
  std::vector<double> links;
};

/// The layers of m modes up to n photons. Without a mask every state is matching and live; a
/// mask of one condition is counted exactly, one of several conditions is bounded by the unmasked
/// space. A mask of another mode count is counted as absent: the computation itself refuses it.
LayerCounts count_layers(int m, int n, const FsMask* mask);

/// C(a, b) in double precision; 0 outside 0 <= b <= a.
double binomial_count(int a, int b);
