// Engine and file fixtures shared by the C interface tests: the segments of a
// text, an owning engine handle, a look-up of the values stored for a word,
// the allocation count of a bare engine, and temporary dictionary files.
//
// Header-only because they report through GoogleTest, which the benchmarks
// that also link this library do not use.
#ifndef QUENNEL_TESTS_SUPPORT_ENGINE_SUPPORT_H_
#define QUENNEL_TESTS_SUPPORT_ENGINE_SUPPORT_H_

#include <gtest/gtest.h>
#include <stdlib.h> /* mkstemp */
#include <unistd.h> /* write, close, getpid */

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "lexicon/trie.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "quennel_ffi/segmenter.h"
#include "quennel_ffi/tokenize.h"
#include "scanner/utf8.h"
#include "support/dict_writer.h"
#include "support/failing_allocator.h"

namespace qn::testing {

// Sets the room of the per-text segment arena for its scope. With 0 every
// list of a tokenize call comes from the process allocator, so that a sweep
// can fail each of them in turn, in every segment; with the arena most
// allocations of later segments cannot fail at all.
class ScopedSegmentArena {
 public:
  explicit ScopedSegmentArena(size_t bytes) : saved_(ffi::segment_arena_bytes) {
    ffi::segment_arena_bytes = bytes;
  }
  ~ScopedSegmentArena() { ffi::segment_arena_bytes = saved_; }
  ScopedSegmentArena(const ScopedSegmentArena&) = delete;
  ScopedSegmentArena& operator=(const ScopedSegmentArena&) = delete;

 private:
  size_t saved_;
};

// Where one segment lies in its text.
struct SegmentSpan {
  size_t byte_start;
  size_t byte_len;
  uint32_t char_start;
  bool operator==(const SegmentSpan&) const = default;
};

// The segments the segmenter cuts a well-formed text into.
inline std::vector<SegmentSpan> segmentSpans(std::string_view text) {
  std::vector<SegmentSpan> out;
  std::vector<types::QnChar> chars(ffi::max_segment_codepoints);
  ffi::SegmentIter it = ffi::SegmentIter::init(asBytes(text));
  for (;;) {
    auto s = it.next(chars.data());
    EXPECT_TRUE(s.has_value()) << "unexpected error";
    if (!s || !*s) return out;
    const ffi::Segment& seg = **s;
    EXPECT_EQ(reinterpret_cast<const char*>(seg.text.data()), text.data() + seg.byte_start);
    out.push_back({seg.byte_start, seg.text.size(), seg.char_start});
  }
}

// Owns an engine handle: a new engine without dictionaries, or one made
// elsewhere.
class EngineHandle {
 public:
  EngineHandle() { EXPECT_EQ(qn_engine_new(nullptr, &handle_), QN_STATUS_OK); }
  explicit EngineHandle(QnEngine* h) : handle_(h) {}
  ~EngineHandle() { qn_engine_free(handle_); }
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  QnEngine* get() const { return handle_; }
  ffi::Engine& engine() const { return *ffi::fromHandle(handle_); }
  const trie::TempTrie& user() const { return engine().tokenizer.user; }
  const trie::TempTrie& base() const { return engine().tokenizer.base; }

 private:
  QnEngine* handle_ = nullptr;
};

struct Stored {
  uint32_t word_id;
  float score;
  uint16_t pos_id;
};

// The values stored for `word`, or nothing when no word ends there.
inline std::optional<Stored> lookup(const trie::TempTrie& t, std::string_view word) {
  const Bytes bytes = asBytes(word);
  uint32_t node = 0;
  size_t cursor = 0;
  while (cursor < bytes.size()) {
    auto d = utf8::nextCodepoint(bytes, cursor);
    if (!d) return std::nullopt;
    auto next = t.child(node, d->codepoint);
    if (!next) return std::nullopt;
    node = *next;
  }
  if (t.wordId(node) == 0) return std::nullopt;
  return Stored{t.wordId(node), t.score(node), t.posId(node)};
}

// The allocations qn_engine_new makes before it loads anything.
inline uint64_t engineCreationAllocations() {
  FailingAllocator counter;
  ScopedProcessAllocator scope(counter);
  QnEngine* e = nullptr;
  EXPECT_EQ(qn_engine_new(nullptr, &e), QN_STATUS_OK);
  const uint64_t n = counter.attempts();
  qn_engine_free(e);
  return n;
}

// Sweeps qn_engine_new(config) with the k-th allocation failing, k = 1, 2,
// ... until creation succeeds. Every failure must give 2 while the engine
// itself is made and 4 once its dictionaries load, leave the caller's slot
// NULL and leak nothing. Returns the k at which creation succeeded, so that
// the caller can check its dictionaries did allocate.
inline uint64_t sweepEngineCreation(const EngineConfig& config) {
  const uint64_t creation = engineCreationAllocations();
  FailingAllocator a;
  ScopedProcessAllocator scope(a);
  for (uint64_t k = 1;; ++k) {
    if (k >= 10000) {
      ADD_FAILURE() << "engine creation never succeeded";
      return k;
    }
    const uint64_t failures = a.failures();
    a.failAt(k);
    QnEngine* slot = reinterpret_cast<QnEngine*>(0x1);
    const int status = qn_engine_new(&config, &slot);
    a.neverFail();
    if (a.failures() == failures) {
      EXPECT_EQ(status, QN_STATUS_OK);
      qn_engine_free(slot);
      EXPECT_EQ(a.liveBlocks(), 0);
      return k;
    }
    EXPECT_EQ(status, k <= creation ? QN_STATUS_OUT_OF_MEMORY : QN_STATUS_IO_ERROR) << k;
    EXPECT_EQ(slot, nullptr) << k;
    EXPECT_EQ(a.liveBlocks(), 0) << k;
  }
}

// A directory of this process's own in the test temporary directory, made on
// first use and removed with everything in it when the process ends: test
// processes that run at once, of one build or of several, never write each
// other's files, and none is left behind.
inline const std::string& processTempDir() {
  struct Dir {
    std::string path = ::testing::TempDir() + "quennel_tests_" + std::to_string(getpid()) + "/";
    Dir() { std::filesystem::create_directories(path); }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Files in processTempDir() whose names start with one test file's prefix,
// so that tests running side by side never share a file.
class TempFiles {
 public:
  constexpr explicit TempFiles(std::string_view prefix) : prefix_(prefix) {}

  std::string path(std::string_view name) const {
    return processTempDir() + std::string(prefix_) + std::string(name);
  }
  // Writes the file `name` and returns its path.
  std::string write(std::string_view name, std::string_view contents) const {
    const std::string p = path(name);
    writeFile(p, contents);
    return p;
  }
  std::string write(std::string_view name, std::span<const uint8_t> bytes) const {
    const std::string p = path(name);
    writeFile(p, bytes);
    return p;
  }

 private:
  std::string_view prefix_;
};

// A file of its own under /tmp holding `contents`, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    char name[] = "/tmp/quennel_test_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_SUPPORT_ENGINE_SUPPORT_H_
