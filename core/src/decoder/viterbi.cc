#include "decoder/viterbi.h"

#include <algorithm>
#include <limits>

namespace qn::viterbi {

Result<List<types::QnEdge>> decode(Allocator allocator, const lattice::Lattice& lattice) {
  const uint32_t n = lattice.char_count;
  const size_t positions = static_cast<size_t>(n) + 1;

  float* best = allocator.allocateArray<float>(positions);
  if (best == nullptr) return fail(Error::OutOfMemory);
  BackEdge* back = allocator.allocateArray<BackEdge>(positions);
  if (back == nullptr) {
    allocator.releaseArray(best, positions);
    return fail(Error::OutOfMemory);
  }
  // Frees back, then best: after the path on every way out.
  auto release_arrays = [&] {
    allocator.releaseArray(back, positions);
    allocator.releaseArray(best, positions);
  };

  constexpr float unreached = -std::numeric_limits<float>::infinity();
  std::fill_n(best, positions, unreached);
  std::fill_n(back, positions, BackEdge{types::QnEdge{}, false});
  best[0] = 0.0f;

  DecodeVisitor visitor{{best, positions}, {back, positions}, 0.0f};
  for (uint32_t p = 0; p < n; ++p) {
    if (best[p] == unreached) continue;
    visitor.base_score = best[p];
    lattice.edgesFrom(p, visitor);
  }

  // Count the edges first so that the path takes one allocation of its
  // exact size; the walk ends early only where NoPath follows below.
  size_t count = 0;
  for (uint32_t pos = n; pos > 0 && back[pos].present; pos = back[pos].edge.start)
    ++count;

  List<types::QnEdge> path(allocator);
  if (count > 0) {
    if (!path.reserve(count)) {
      path.release();
      release_arrays();
      return fail(Error::OutOfMemory);
    }
  }
  for (uint32_t pos = n; pos > 0;) {
    if (!back[pos].present) {
      path.release();
      release_arrays();
      return fail(Error::NoPath);
    }
    if (!path.append(back[pos].edge)) {
      path.release();
      release_arrays();
      return fail(Error::OutOfMemory);
    }
    pos = back[pos].edge.start;
  }
  std::reverse(path.begin(), path.end());
  release_arrays();
  return path;
}

}  // namespace qn::viterbi
