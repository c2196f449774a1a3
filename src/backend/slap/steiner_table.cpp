// The shape tables of the Steiner walk, built at load from the shapes that scripts/derive_steiner_table.py
// derived (a minimum node-weighted Steiner tree of Young's lattice per photon count).
#include "backend/slap/steiner_walker.hpp"

#include <vector>

namespace Backend {

namespace {

/// One listed shape: its parts, and the levels at which it grows.
struct ShapeLevels {
  std::vector<int> parts;
  std::vector<int> levels;
};

/// Blocks n - parts, c_1 .. c_n, levels.
std::vector<std::vector<std::vector<int>>> encode_tables() {
  // Entry n - 2: the shapes of n photons' table.
  const std::vector<std::vector<ShapeLevels>> derived = {
#include "backend/slap/steiner_shapes.inc"
  };
  std::vector<std::vector<std::vector<int>>> tables;
  int n = 2;
  for (const std::vector<ShapeLevels>& shapes : derived) {
    std::vector<std::vector<int>>& blocks = tables.emplace_back();
    for (const ShapeLevels& shape : shapes) {
      std::vector<int> block(static_cast<std::size_t>(n) + 1, 0);
      block[0] = n - static_cast<int>(shape.parts.size());
      for (const int part : shape.parts) ++block[static_cast<std::size_t>(part)];
      block.insert(block.end(), shape.levels.begin(), shape.levels.end());
      blocks.push_back(std::move(block));
    }
    ++n;
  }
  return tables;
}

}  // namespace

const std::vector<std::vector<std::vector<int>>> data_steiner = encode_tables();

}  // namespace Backend
