// qn_tokenize over a 64 MiB text works in the memory of one segment: the peak
// of the library's allocations (counted through the process allocator) is
// the same as over 1 MiB of the same text, and far below either.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quennel.h"
#include "robustness/robustness_fixture.h"
#include "support/failing_allocator.h"

namespace qn::robustness {
namespace {

void countToken(const QnToken*, const char*, size_t, void* user) {
  ++*static_cast<uint64_t*>(user);
}

// `unit` repeated until the text holds at least `bytes` bytes.
std::string repeatTo(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes)
    out += unit;
  return out;
}

TEST(MemoryTest, PeakOverSixtyFourMebibytesIsThatOfOneMebibyte) {
  const Dictionaries dicts;
  testing::FailingAllocator fa;
  testing::ScopedProcessAllocator scope(fa);
  const EngineConfig config = dicts.config();
  QnEngine* engine = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &engine), QN_STATUS_OK);

  // Segments of every kind: full of words, capped at 512 code points (a long
  // term run, a long run of ideographs), and short ones. The unit ends with a
  // boundary, so every copy is cut into the same segments.
  std::string ideographs;
  for (int i = 0; i < 700; ++i)
    ideographs += vocabulary()[i % vocabulary().size()];
  const std::string unit = makeText(5, 300) + std::string(1500, 'a') + " " + ideographs + "\n";
  const std::string small = repeatTo(unit, size_t{1} << 20);
  const std::string large = repeatTo(unit, size_t{64} << 20);

  struct Run {
    int64_t peak;
    uint64_t tokens;
  };
  auto run = [&](const std::string& text, uint32_t mode) {
    uint64_t tokens = 0;
    const int64_t before = fa.liveBytes();
    fa.resetPeak();
    EXPECT_EQ(qn_tokenize(engine, text.data(), text.size(), mode, countToken, &tokens),
              QN_STATUS_OK);
    EXPECT_EQ(fa.liveBytes(), before);
    return Run{fa.peakBytes() - before, tokens};
  };
  for (uint32_t mode : {0u, 2u}) {
    SCOPED_TRACE(mode);
    const Run one_unit = run(unit, mode);
    const Run one = run(small, mode);
    const Run sixty_four = run(large, mode);
    EXPECT_GT(sixty_four.tokens, 60 * one.tokens);  // the whole text was tokenized
    EXPECT_GT(one_unit.peak, 0);
    EXPECT_EQ(one.peak, one_unit.peak);
    EXPECT_EQ(sixty_four.peak, one.peak);
    // One segment's characters, lattice, path and output: a small fraction of
    // even the unit, never anything that scales with the text.
    EXPECT_LT(sixty_four.peak, int64_t{512} << 10);
  }
  qn_engine_free(engine);
  EXPECT_EQ(fa.liveBlocks(), 0);
}

}  // namespace
}  // namespace qn::robustness
