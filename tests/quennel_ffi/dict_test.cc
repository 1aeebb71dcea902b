/*
 * Checks how lines of a text dictionary become lexicon entries, how word ids are spent, and what
 * an engine keeps after a load or an insertion fails. Most tests write a small file through
 * temp_files, pass its path to qn_reload_user_dict or qn_engine_new, then look words up in the
 * user or base trie and compare next_word_id. System dictionary, user dictionary and added words
 * draw on that one counter, so expected ids depend on the order of the calls in a test. The last
 * tests make allocations fail to check statuses and leaks.
 */
#include "quennel_ffi/dict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "lexicon/trie.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"
#include "scanner/utf8.h"
#include "support/dict_writer.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"

#if defined(__linux__)
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace qn::ffi {
namespace {

using qn::testing::engineCreationAllocations;
using qn::testing::EngineHandle;
using qn::testing::lookup;
using qn::testing::sweepEngineCreation;
using qn::testing::TempFiles;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr TempFiles temp_files("dict_test_");

struct Entry {
  std::string word;
  uint32_t word_id;
  float score;
};

// Looks up just the listed words, so a surplus entry in the trie goes unnoticed here; callers
// catch that through next_word_id. Usable only for words whose pos_id is 0, which is what a text
// dictionary gives.
void expectEntries(const trie::TempTrie& t, const std::vector<Entry>& entries,
                   const std::string& context) {
  for (const Entry& e : entries) {
    auto s = lookup(t, e.word);
    // Must stop before s is dereferenced below. ASSERT returns from this helper alone, so the
    // calling test goes on.
    ASSERT_TRUE(s.has_value()) << context << ": " << e.word;
    EXPECT_EQ(s->word_id, e.word_id) << context << ": " << e.word;
    // Exact float comparison is intended: it also holds for the infinities that some cases expect.
    EXPECT_EQ(s->score, e.score) << context << ": " << e.word;
    EXPECT_EQ(s->pos_id, 0) << context << ": " << e.word;
  }
}

TEST(TextDictTest, LinesBecomeEntries) {
  struct Case {
    const char* name;
    std::string contents;
    std::vector<Entry> entries;  // ids from 1 in file order; no other id is spent
  };
  // A line is split at runs of blanks and tabs: the first field is the word, the second the score,
  // the rest is ignored. A missing score, or one that does not parse as a whole, counts as 1, so
  // "1.5x" gives 1 and not 1.5. Strings holding a NUL pass their length, since the constructor
  // would otherwise stop at the NUL. The byte-order mark stands in a literal of its own before
  // "a", because a hex escape would take that letter as another digit.
  const Case cases[] = {
      {"word only", "词\n", {{"词", 1, 1.0f}}},
      {"score and further fields", "中国 2.5 x y\n", {{"中国", 1, 2.5f}}},
      {"two tabs", "中国\t\t-3\n", {{"中国", 1, -3.0f}}},
      {"mixed separators", "a \t 4 \t extra\n", {{"a", 1, 4.0f}}},
      {"leading and trailing blanks", "  \tw 3 \t\n", {{"w", 1, 3.0f}}},
      {"no final LF", "a 2\nb 3", {{"a", 1, 2.0f}, {"b", 2, 3.0f}}},
      {"unparsable scores",
       "a abc\nb 1.5x\nc 2,5\nd _1\ne 1_\nf 1__0\ng 0x\nh 1e\n",
       {{"a", 1, 1.0f},
        {"b", 2, 1.0f},
        {"c", 3, 1.0f},
        {"d", 4, 1.0f},
        {"e", 5, 1.0f},
        {"f", 6, 1.0f},
        {"g", 7, 1.0f},
        {"h", 8, 1.0f}}},
      {"number forms",
       "a 1_000\nb 1e3\nc 1E3\nd 0x1p-2\ne -INF\nf Infinity\ng 1e50\nh 1e-50\n",
       {{"a", 1, 1000.0f},
        {"b", 2, 1000.0f},
        {"c", 3, 1000.0f},
        {"d", 4, 0.25f},
        {"e", 5, -inf},
        {"f", 6, inf},
        {"g", 7, inf},
        {"h", 8, 0.0f}}},
      {"blank and comment lines take no id",
       "\n   \n\t\r\n\r\n# note 5\n  \t# note\nab#c 2\n#\n",
       {{"ab#c", 1, 2.0f}}},
      {"CR LF like LF",
       "a 2\r\nb\r\n\r\nc \t-1\r\n",
       {{"a", 1, 2.0f}, {"b", 2, 1.0f}, {"c", 3, -1.0f}}},
      {"CR inside a line is a byte", "a\rb 2\n", {{"a\rb", 1, 2.0f}}},
      {"byte-order mark is part of the first word",
       "\xEF\xBB\xBF"
       "a 2\nb\n",
       {{"\xEF\xBB\xBF"
         "a",
         1, 2.0f},
        {"b", 2, 1.0f}}},
      {"byte-order mark turns a comment into an entry",
       "\xEF\xBB\xBF# x\n",
       {{"\xEF\xBB\xBF#", 1, 1.0f}}},
      {"NUL cuts the line",
       std::string("ab\0cd 5\nef 2\n", 13),
       {{"ab", 1, 1.0f}, {"ef", 2, 2.0f}}},
      {"NUL right after the word", std::string("ab\0 5\n", 6), {{"ab", 1, 1.0f}}},
      {"a word twice keeps the last id and score",
       "a 1\nb\na 2\n",
       {{"a", 3, 2.0f}, {"b", 2, 1.0f}}},
      {"empty file", "", {}},
  };
  // The number gives each case its own file, and the engine is new each time, so ids start again
  // at 1.
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = temp_files.write("lines_" + std::to_string(n++), c.contents);
    EngineHandle h;
    ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK) << c.name;
    expectEntries(h.user(), c.entries, c.name);
    // Highest id the case expects, or 0 for the empty file, where the counter must still be 1. For
    // the repeated word "a" the ids are 3 and 2, so the counter must be 4: the overwritten id 1 is
    // not given back. An unlisted entry would also push the counter past this value.
    uint32_t spent = 0;
    for (const Entry& e : c.entries)
      spent = std::max(spent, e.word_id);
    EXPECT_EQ(h.engine().next_word_id, spent + 1) << c.name;
    // Words from a reload go to the user lexicon, which isDictEmpty does not count.
    EXPECT_TRUE(h.engine().tokenizer.isDictEmpty()) << c.name;
  }
}

TEST(TextDictTest, LongLinesArriveInPiecesOf4095Bytes) {
  {
    // The line is cut into 4095 and 905 bytes. Each piece is handled as a line of its own and
    // spends an id, which moves "b" to id 3.
    const std::string path = temp_files.write("long", std::string(5000, 'a') + "\nb\n");
    EngineHandle h;
    ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
    expectEntries(
        h.user(),
        {{std::string(4095, 'a'), 1, 1.0f}, {std::string(905, 'a'), 2, 1.0f}, {"b", 3, 1.0f}},
        "5000 bytes");
    EXPECT_EQ(h.engine().next_word_id, 4u);
  }
  {
    // Exactly 4095 bytes: read whole, its LF then arrives as an empty piece.
    const std::string path = temp_files.write("exact", std::string(4093, 'a') + " 7\nb\n");
    EngineHandle h;
    ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
    expectEntries(h.user(), {{std::string(4093, 'a'), 1, 7.0f}, {"b", 2, 1.0f}}, "4095 bytes");
    // The empty piece spends no id, just like a blank line, so the two words leave the counter at
    // 3.
    EXPECT_EQ(h.engine().next_word_id, 3u);
  }
  {
    // The cut falls inside the three bytes of 中.
    const std::string path = temp_files.write("cut", "x\n" + std::string(4094, 'a') + "中\n");
    EngineHandle h;
    // The second line's first piece holds 4094 letters and one byte of the character. That is
    // incomplete UTF-8, so the load fails, while "x" from the line before stays.
    EXPECT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_IO_ERROR);
    expectEntries(h.user(), {{"x", 1, 1.0f}}, "cut");
    EXPECT_EQ(h.engine().next_word_id, 3u);  // the failing piece spent its id
    const EngineConfig config{path.c_str(), nullptr};
    // A non-null start value, never dereferenced, so that finding null afterwards proves the
    // failing call wrote to the slot. Creation hands out no engine at all here, whereas a reload
    // keeps the entries read so far.
    QnEngine* slot = reinterpret_cast<QnEngine*>(0x1);
    EXPECT_EQ(qn_engine_new(&config, &slot), QN_STATUS_IO_ERROR);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST(TextDictTest, MalformedTenthEntryKeepsTheNineBefore) {
  std::string contents;
  for (int i = 1; i <= 9; ++i)
    contents += "w" + std::to_string(i) + " " + std::to_string(i) + "\n";
  // The byte 0xFF occurs nowhere in valid UTF-8.
  contents += "bad\xff\nlater\n";
  const std::string path = temp_files.write("tenth", contents);
  EngineHandle h;
  EXPECT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_IO_ERROR);
  for (int i = 1; i <= 9; ++i) {
    expectEntries(h.user(), {{"w" + std::to_string(i), static_cast<uint32_t>(i), float(i)}},
                  "nine");
  }
  // Loading stops at the malformed entry; it is not skipped in favour of the lines after it.
  EXPECT_FALSE(lookup(h.user(), "later").has_value());
  EXPECT_EQ(h.engine().next_word_id, 11u);  // the tenth id is spent
  // The engine stays usable.
  EXPECT_EQ(qn_add_word(h.get(), "z", 1, 0, 1.0f, 0), QN_STATUS_OK);
  expectEntries(h.user(), {{"z", 11, 1.0f}}, "after");
}

// fgets reports a read error like the end of the file; the load must not
// pass for a success. A directory opens for reading but cannot be read.
TEST(TextDictTest, ReadErrorFailsTheLoad) {
  const std::string dir = ::testing::TempDir();
  EngineHandle h;
  EXPECT_EQ(qn_reload_user_dict(h.get(), dir.c_str()), QN_STATUS_IO_ERROR);
  // No line was read, so no id was spent.
  EXPECT_EQ(h.engine().next_word_id, 1u);
  const EngineConfig system{dir.c_str(), nullptr};
  const EngineConfig user{nullptr, dir.c_str()};
  // The directory stands once as the system and once as the user dictionary; either must make
  // creation fail.
  for (const EngineConfig* config : {&system, &user}) {
    QnEngine* slot = reinterpret_cast<QnEngine*>(0x1);
    EXPECT_EQ(qn_engine_new(config, &slot), QN_STATUS_IO_ERROR);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST(TextDictTest, ShortFilesAndForeignBeginningsAreText) {
  // Each string must yield exactly one entry, which moves the counter from 1 to 2. Only the
  // counter is compared, not the stored word.
  const std::string cases[] = {"QNDICT", "QNDICT1", "ab", "QNDICT1\x01 9\n", "qndict1 2\n"};
  int n = 0;
  for (const std::string& contents : cases) {
    const std::string path = temp_files.write("short_" + std::to_string(n++), contents);
    EngineHandle h;
    ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK) << contents;
    EXPECT_EQ(h.engine().next_word_id, 2u) << contents;
  }
}

// Zero has to stay free because qn_add_word takes a word id of 0 as a request for the next one.
// The counter is passed by reference: the call returns its present value and advances it, going
// from 0xFFFFFFFF straight to 1.
TEST(AllocWordIdTest, NeverHandsOutZero) {
  EngineHandle h;
  Engine& e = h.engine();
  EXPECT_EQ(allocWordId(e.next_word_id), 1u);
  EXPECT_EQ(allocWordId(e.next_word_id), 2u);
  // Set close to the end of the range, so that the wrap is reached in two calls.
  e.next_word_id = 0xFFFFFFFEu;
  EXPECT_EQ(allocWordId(e.next_word_id), 0xFFFFFFFEu);
  EXPECT_EQ(allocWordId(e.next_word_id), 0xFFFFFFFFu);
  EXPECT_EQ(e.next_word_id, 1u);
  EXPECT_EQ(allocWordId(e.next_word_id), 1u);
}

TEST(ConfiguredDictTest, IdsRunAcrossSystemUserAndAddedWords) {
  // The three system words take ids 1 to 3, the two user words 4 and 5, and the first added word
  // 6.
  const std::string sys = temp_files.write("ids_sys", "中国 2\n人民\n共同 -1\n");
  const std::string usr = temp_files.write("ids_usr", "中国 5\n发展\n");
  const EngineConfig config{sys.c_str(), usr.c_str()};
  QnEngine* slot = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &slot), QN_STATUS_OK);
  EngineHandle h(slot);
  expectEntries(h.base(), {{"中国", 1, 2.0f}, {"人民", 2, 1.0f}, {"共同", 3, -1.0f}}, "base");
  // A word in both dictionaries stays in both lexicons with its two ids.
  expectEntries(h.user(), {{"中国", 4, 5.0f}, {"发展", 5, 1.0f}}, "user");
  EXPECT_FALSE(lookup(h.base(), "发展").has_value());
  EXPECT_FALSE(lookup(h.user(), "人民").has_value());

  // The length counts bytes, three for each of these characters. The 0 after it asks for the next
  // id.
  ASSERT_EQ(qn_add_word(h.get(), "经济", 6, 0, 0.5f, 3), QN_STATUS_OK);
  ASSERT_EQ(qn_add_word(h.get(), "社会", 6, 7, 1.5f, 4), QN_STATUS_OK);  // given id: no move
  EXPECT_EQ(h.engine().next_word_id, 7u);
  ASSERT_EQ(qn_add_word(h.get(), "文化", 6, 0, 2.5f, 0), QN_STATUS_OK);
  EXPECT_EQ(h.engine().next_word_id, 8u);
  auto econ = lookup(h.user(), "经济");
  ASSERT_TRUE(econ.has_value());
  EXPECT_EQ(econ->word_id, 6u);
  EXPECT_EQ(econ->pos_id, 3);
  auto soc = lookup(h.user(), "社会");
  ASSERT_TRUE(soc.has_value());
  EXPECT_EQ(soc->word_id, 7u);
  EXPECT_EQ(soc->score, 1.5f);
  EXPECT_EQ(soc->pos_id, 4);
  EXPECT_EQ(lookup(h.user(), "文化")->word_id, 7u);  // the counter may repeat a given id
}

TEST(ConfiguredDictTest, MissingSystemDictFailsBeforeTheUserDictIsOpened) {
  const std::string missing = temp_files.path("does_not_exist");
  // Written before the watch is set, so that creating the file leaves no open event in the queue.
  const std::string usr = temp_files.write("never_opened", "a\n");
#if defined(__linux__)
  // Without IN_NONBLOCK the read below would wait forever in the passing case, where no event ever
  // comes.
  const int watch_fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(inotify_add_watch(watch_fd, usr.c_str(), IN_OPEN), 0);
#endif
  const EngineConfig config{missing.c_str(), usr.c_str()};
  QnEngine* slot = reinterpret_cast<QnEngine*>(0x1);
  EXPECT_EQ(qn_engine_new(&config, &slot), QN_STATUS_IO_ERROR);
  EXPECT_EQ(slot, nullptr);
#if defined(__linux__)
  char events[4096];
  // A negative result means that no open event was queued.
  EXPECT_LT(read(watch_fd, events, sizeof events), 0) << "the user dictionary was opened";
  close(watch_fd);
#endif
  // A missing user dictionary fails as well.
  const EngineConfig user_missing{nullptr, missing.c_str()};
  // The call above left the slot null, so without this reset the null check below would pass even
  // if nothing were written.
  slot = reinterpret_cast<QnEngine*>(0x1);
  EXPECT_EQ(qn_engine_new(&user_missing, &slot), QN_STATUS_IO_ERROR);
  EXPECT_EQ(slot, nullptr);
  EngineHandle h;
  EXPECT_EQ(qn_reload_user_dict(h.get(), missing.c_str()), QN_STATUS_IO_ERROR);
}

TEST(ReloadUserDictTest, ArgumentsAndReloadingTwice) {
  EngineHandle h;
  EXPECT_EQ(qn_reload_user_dict(nullptr, nullptr), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_reload_user_dict(h.get(), nullptr), QN_STATUS_INVALID_CONFIG);

  const std::string path = temp_files.write("twice", "a 1\nb 2\n# c\nc 3\n");
  // Takes id 1, so the first load starts at 2. The comment line in the file spends nothing, and
  // each load uses three ids: 2 to 4, then 5 to 7.
  ASSERT_EQ(qn_add_word(h.get(), "keep", 4, 0, 9.0f, 1), QN_STATUS_OK);
  ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
  expectEntries(h.user(), {{"a", 2, 1.0f}, {"b", 3, 2.0f}, {"c", 4, 3.0f}}, "first");
  // The second load writes over the same words, which get new ids though the file is unchanged.
  ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
  expectEntries(h.user(), {{"a", 5, 1.0f}, {"b", 6, 2.0f}, {"c", 7, 3.0f}}, "second");
  EXPECT_EQ(h.engine().next_word_id, 8u);
  EXPECT_EQ(lookup(h.user(), "keep")->word_id, 1u);  // nothing is cleared
  EXPECT_TRUE(h.engine().tokenizer.isDictEmpty());
}

TEST(AddWordTest, ArgumentsIdsAndStatuses) {
  EngineHandle h;
  EXPECT_EQ(qn_add_word(nullptr, nullptr, 0, 0, 1.0f, 0), QN_STATUS_INVALID_CONFIG);
  EXPECT_EQ(qn_add_word(nullptr, "a", 1, 0, 1.0f, 0), QN_STATUS_INVALID_CONFIG);
  // A null word is refused even with length 0, while the empty string further down is accepted.
  EXPECT_EQ(qn_add_word(h.get(), nullptr, 0, 0, 1.0f, 0), QN_STATUS_INVALID_CONFIG);
  // Refused arguments spend no id.
  EXPECT_EQ(h.engine().next_word_id, 1u);

  // The empty word lands on the root, where no match reads it.
  EXPECT_EQ(qn_add_word(h.get(), "", 0, 0, 3.0f, 2), QN_STATUS_OK);
  EXPECT_EQ(h.user().wordId(0), 1u);
  EXPECT_EQ(h.user().score(0), 3.0f);
  EXPECT_EQ(h.engine().next_word_id, 2u);

  // word_len, not a terminator, bounds the word.
  EXPECT_EQ(qn_add_word(h.get(), "abc", 2, 7, -1.5f, 9), QN_STATUS_OK);
  // The caller gave id 7, so the counter stays where it was.
  EXPECT_EQ(h.engine().next_word_id, 2u);
  auto ab = lookup(h.user(), "ab");
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->word_id, 7u);
  EXPECT_EQ(ab->score, -1.5f);
  EXPECT_EQ(ab->pos_id, 9);
  EXPECT_FALSE(lookup(h.user(), "abc").has_value());

  // The id is spent before the insertion fails.
  EXPECT_EQ(qn_add_word(h.get(), "x\xc0\x80", 3, 0, 1.0f, 0), QN_STATUS_INVALID_UTF8);
  EXPECT_EQ(h.engine().next_word_id, 3u);
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids. The id is given as 5, so
  // this failure does not move the counter.
  EXPECT_EQ(qn_add_word(h.get(), "\xed\xa0\x80", 3, 5, 1.0f, 0), QN_STATUS_INVALID_UTF8);
  EXPECT_EQ(h.engine().next_word_id, 3u);

  // Adding again replaces all three values; the counter wraps past zero.
  h.engine().next_word_id = 0xFFFFFFFFu;
  EXPECT_EQ(qn_add_word(h.get(), "ab", 2, 0, 4.0f, 1), QN_STATUS_OK);
  ab = lookup(h.user(), "ab");
  EXPECT_EQ(ab->word_id, 0xFFFFFFFFu);
  EXPECT_EQ(ab->score, 4.0f);
  EXPECT_EQ(ab->pos_id, 1);
  EXPECT_EQ(h.engine().next_word_id, 1u);
}

TEST(DictAllocationTest, EveryFailureOfEngineCreationWithTextDictsLeaksNothing) {
  const std::string sys = temp_files.write("oom_sys", "中国 2\n中国人\n人民 1.5\nabc\n");
  const std::string usr = temp_files.write("oom_usr", "发展\n中国 3\n");
  const EngineConfig config{sys.c_str(), usr.c_str()};
  // Both dictionaries did allocate.
  EXPECT_GT(sweepEngineCreation(config), engineCreationAllocations() + 2);
}

TEST(DictAllocationTest, ReloadAndAddWordFailuresKeepTheEngineUsable) {
  const std::string usr = temp_files.write("oom_reload", "中国 2\n中国人\n人民 1.5\n");
  qn::testing::FailingAllocator a;
  // Declared after the allocator it installs, so it is destroyed first, while that allocator still
  // exists.
  qn::testing::ScopedProcessAllocator scope(a);
  // Round k makes the k-th allocation of the reload fail. The first round in which nothing failed
  // has passed every allocation and ends the loop; the bound inside stops a loop that would never
  // get there.
  for (uint64_t k = 1;; ++k) {
    ASSERT_LT(k, 10000u);
    QnEngine* h = nullptr;
    // Created before failAt is called, so the engine's own allocations succeed.
    ASSERT_EQ(qn_engine_new(nullptr, &h), QN_STATUS_OK);
    const uint64_t failures = a.failures();
    a.failAt(k);
    const int status = qn_reload_user_dict(h, usr.c_str());
    // Taken from the allocator and not from the status, so that the status can be checked against
    // it.
    const bool failed = a.failures() > failures;
    // Must come before the qn_add_word below, which has to succeed on the engine whose load just
    // failed.
    a.neverFail();
    if (failed) {
      // Running out of memory during a load is reported as an I/O error; qn_add_word in the next
      // loop reports it as out of memory.
      EXPECT_EQ(status, QN_STATUS_IO_ERROR) << k;
      EXPECT_EQ(qn_add_word(h, "后", 3, 0, 1.0f, 0), QN_STATUS_OK) << k;
    } else {
      EXPECT_EQ(status, QN_STATUS_OK);
    }
    qn_engine_free(h);
    // Entries stored before the failure belong to the engine and must go with it.
    EXPECT_EQ(a.liveBlocks(), 0) << k;
    if (!failed) break;
  }
  for (uint64_t k = 1;; ++k) {
    ASSERT_LT(k, 10000u);
    QnEngine* h = nullptr;
    ASSERT_EQ(qn_engine_new(nullptr, &h), QN_STATUS_OK);
    const uint64_t failures = a.failures();
    a.failAt(k);
    const int status = qn_add_word(h, "中华人民", 12, 0, 1.0f, 0);
    const bool failed = a.failures() > failures;
    a.neverFail();
    EXPECT_EQ(status, failed ? QN_STATUS_OUT_OF_MEMORY : QN_STATUS_OK) << k;
    // Holds in failed rounds too, since the id is taken before the insertion allocates.
    EXPECT_EQ(fromHandle(h)->next_word_id, 2u) << k;
    qn_engine_free(h);
    EXPECT_EQ(a.liveBlocks(), 0) << k;
    if (!failed) break;
  }
}

}  // namespace
}  // namespace qn::ffi
