/*
 * Checks how a binary dictionary is recognised, read and loaded into an engine along two roads. On
 * the install road the double array of a system dictionary becomes the base lexicon. On the skip
 * road, taken for a user dictionary or when the base lexicon already holds words, the double array
 * is stepped over and the entry list goes into the user lexicon under fresh ids. The tests build
 * images in memory, cut or alter them where a failure is wanted, load them, and compare lookups,
 * raw arrays or tokens with the source data. Both roads move next_word_id, so expected ids depend
 * on what was loaded before.
 */
#include "quennel_ffi/binary_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "lexicon/trie.h"
#include "quennel.h"
#include "quennel_ffi/dict.h"
#include "quennel_ffi/engine.h"
#include "scanner/utf8.h"
#include "support/dict_writer.h"
#include "support/engine_support.h"
#include "support/failing_allocator.h"
#include "support/text_support.h"

namespace qn::ffi {
namespace {

using qn::testing::BinaryDictImage;
using qn::testing::buildBinaryDict;
using qn::testing::DatWord;
using qn::testing::DictEntry;
using qn::testing::engineCreationAllocations;
using qn::testing::EngineHandle;
using qn::testing::lookup;
using qn::testing::sweepEngineCreation;
using qn::testing::TempFiles;
using qn::testing::writeFile;

// The name "missing" is reserved for tests that need a path with no file behind it, so no test may
// write it.
constexpr TempFiles temp_files("binary_dict_test_");

// The largest id, 2^31, is neither last nor positive when read as a signed number, so a loader
// that keeps the last id or compares signed values gets the counter wrong. "国" is only a prefix of
// "国家", which lets tests tell a node on the way from a stored word.
const std::vector<DatWord> dat_words = {
    {"中国", 7, 2.5f},    {"中", 1u << 31, 1.0f}, {"国家", 3, -1.0f},
    {"中国人", 12, 4.0f}, {"ab", 5, 0.5f},
};
// "中国" is also in dat_words, with id 7 and score 2.5 there against tag 4 and score 9.0 here, so a
// lookup shows which section of the file it came from. The other words occur in this list alone.
const std::vector<DictEntry> dict_entries = {
    {"发展", 2, 1.5f}, {"经济", 3, -2.0f}, {"中国", 4, 9.0f}, {"社会", 5, 0.25f}, {"文化", 6, 3.0f},
};

// A read moves the position only when it succeeds. At 3 the four bytes 04 05 06 07 give 0x07060504
// and the position becomes 7; at 4 only three bytes are left, so the 32-bit read gives nullopt and
// the position stays 4, while the 16-bit read still gives 0x0605.
TEST(ReadFieldTest, LittleEndianAtAnyOffsetAndNeverPastTheEnd) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  const Bytes image(bytes);
  struct Case {
    uint64_t pos;
    std::optional<uint32_t> u32;
    std::optional<uint16_t> u16;
  };
  const Case cases[] = {
      {0, 0x04030201u, 0x0201},        {1, 0x05040302u, 0x0302},
      {3, 0x07060504u, 0x0504},        {4, std::nullopt, 0x0605},
      {5, std::nullopt, 0x0706},       {6, std::nullopt, std::nullopt},
      {7, std::nullopt, std::nullopt}, {100, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    uint64_t p = c.pos;
    EXPECT_EQ(readU32(image, p), c.u32) << c.pos;
    EXPECT_EQ(p, c.pos + (c.u32 ? 4 : 0)) << c.pos;
    p = c.pos;
    EXPECT_EQ(readU16(image, p), c.u16) << c.pos;
    EXPECT_EQ(p, c.pos + (c.u16 ? 2 : 0)) << c.pos;
  }
  uint64_t p = 0;
  EXPECT_EQ(readU16(Bytes(), p), std::nullopt);
  EXPECT_EQ(p, 0u);
}

// The cases that hold a NUL pass their length to std::string, because a plain literal would end at
// the NUL and lose the eighth byte. A file shorter than the magic is an ordinary "no", while a
// file that cannot be opened is Error::Io.
TEST(IsBinaryDictTest, OnlyTheEightByteMagicCounts) {
  struct Case {
    std::string contents;
    bool binary;
  };
  const Case cases[] = {
      {"", false},
      {"QNDICT1", false},  // the first seven bytes only
      {std::string("QNDICT1\0", 8), true},
      {std::string("QNDICT1\0 anything", 17), true},
      {"QNDICT1\x01 abc", false},
      {std::string("qNDICT1\0", 8), false},
      {"word 1\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = temp_files.path("magic_" + std::to_string(n++));
    writeFile(path, c.contents);
    auto r = isBinaryDict(path.c_str());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.binary) << n;
  }
  auto missing = isBinaryDict(temp_files.path("missing").c_str());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::Io);
}

TEST(BinaryDictInstallTest, SystemDictContributesOnlyItsDoubleArray) {
  const BinaryDictImage image = buildBinaryDict(dat_words, dict_entries);
  const std::string sys = temp_files.write("install", image.bytes);
  const EngineConfig config{sys.c_str(), nullptr};
  QnEngine* slot = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &slot), QN_STATUS_OK);
  EngineHandle h(slot);
  for (const DatWord& w : dat_words) {
    auto s = lookup(h.base(), w.word);
    ASSERT_TRUE(s.has_value()) << w.word;
    EXPECT_EQ(s->word_id, w.word_id) << w.word;
    EXPECT_EQ(s->score, w.score) << w.word;
    // The double array stores an id and a score for a word but no part of speech, so an installed
    // word reports 0.
    EXPECT_EQ(s->pos_id, 0) << w.word;
  }
  EXPECT_FALSE(lookup(h.base(), "国").has_value());
  EXPECT_FALSE(lookup(h.base(), "发展").has_value());
  // The unsigned largest id, 2^31, not the last one read, sets the counter;
  // the entry list was not read.
  EXPECT_EQ(h.engine().next_word_id, (1u << 31) + 1);
  EXPECT_FALSE(lookup(h.user(), "发展").has_value());
  // One node is the root alone, so nothing was added to the user lexicon.
  EXPECT_EQ(h.user().nodeCount(), 1u);

  // Later ids lie above the double array's.
  ASSERT_EQ(qn_add_word(h.get(), "新", 3, 0, 1.0f, 0), QN_STATUS_OK);
  EXPECT_EQ(lookup(h.user(), "新")->word_id, (1u << 31) + 1);
}

// An image at any alignment installs exactly the file's arrays and counter.
TEST(BinaryDictInstallTest, AlignedAndMisalignedImagesInstallTheSameArray) {
  const BinaryDictImage image = buildBinaryDict(dat_words, dict_entries);
  auto u32At = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, image.bytes.data() + offset, 4);
    return v;
  };
  // Eight spare bytes cover the worst case: up to 3 to reach a multiple of four and up to 3 more
  // for the shift.
  std::vector<uint8_t> buffer(image.bytes.size() + 8);
  // Rounds the address up to a multiple of four. A remainder of 3 gives (4 - 3) % 4 = 1 byte to
  // skip; the outer % 4 turns the 4 that a remainder of 0 would give into 0.
  uint8_t* aligned = buffer.data() + (4 - reinterpret_cast<uintptr_t>(buffer.data()) % 4) % 4;
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    uint8_t* at = aligned + shift;
    std::copy(image.bytes.begin(), image.bytes.end(), at);
    // Each shift needs a fresh engine, since a base lexicon that already holds words would send
    // the load down the skip road.
    EngineHandle h;
    ASSERT_TRUE(loadBinaryDict(h.engine().tokenizer, h.engine().next_word_id,
                               Bytes(at, image.bytes.size()), false)
                    .has_value());
    for (const DatWord& w : dat_words) {
      auto got = lookup(h.base(), w.word);
      ASSERT_TRUE(got.has_value()) << w.word;
      EXPECT_EQ(got->word_id, w.word_id) << w.word;
      // Scores are compared by their bits, so that even a change a float comparison would
      // overlook, such as the sign of zero, is caught.
      EXPECT_EQ(std::bit_cast<uint32_t>(got->score), std::bit_cast<uint32_t>(w.score)) << w.word;
    }
    EXPECT_FALSE(lookup(h.base(), "国").has_value());
    const auto base = h.base().datBase();
    const auto check = h.base().datCheck();
    ASSERT_EQ(base.size(), image.state_count);
    ASSERT_EQ(check.size(), image.state_count);
    for (size_t i = 0; i < image.state_count; ++i) {
      EXPECT_EQ(base[i], u32At(image.baseOffset() + 4 * i)) << i;
      EXPECT_EQ(check[i], u32At(image.checkOffset() + 4 * i)) << i;
    }
    EXPECT_EQ(h.engine().next_word_id, (1u << 31) + 1);
  }
}

// A double array whose sections span several of the chunks the install road
// reads at a time: from the file and from an image in memory, every state's
// BASE, CHECK and value is the file's.
TEST(BinaryDictInstallTest, LargeArrayFromFileAndImageIsTheFilesArray) {
  // The fixed seed makes each run build the same words. Repeated words do no harm here, because
  // the loaded arrays are compared with the image and not with this list.
  std::mt19937 rng(3);
  std::vector<DatWord> words;
  for (uint32_t i = 0; i < 200000; ++i) {
    std::string w;
    for (int k = 1 + static_cast<int>(rng() % 5); k > 0; --k)
      w += qn::testing::encodeUtf8(0x4E00 + static_cast<uint32_t>(rng() % 6000));
    words.push_back(
        {w, 1 + static_cast<uint32_t>(rng() % 1000000), static_cast<float>(rng() % 1000) / 7});
  }
  const BinaryDictImage image = buildBinaryDict(words);
  // A value takes 8 bytes, so the array must have more than 2097152 / 8 = 262144 states. If the
  // generator above is made smaller, this stops the test before it passes without crossing a chunk
  // end.
  ASSERT_GT(8 * size_t{image.state_count}, size_t{2} << 20);  // three chunks of values
  const std::string path = temp_files.write("large", image.bytes);
  auto u32At = [&](size_t offset) {
    uint32_t v;
    std::memcpy(&v, image.bytes.data() + offset, 4);
    return v;
  };
  EngineHandle from_file;
  ASSERT_TRUE(loadDictFile(from_file.engine().tokenizer, from_file.engine().next_word_id,
                           path.c_str(), false)
                  .has_value());
  EngineHandle from_image;
  ASSERT_TRUE(loadBinaryDict(from_image.engine().tokenizer, from_image.engine().next_word_id,
                             Bytes(image.bytes.data(), image.bytes.size()), false)
                  .has_value());
  for (EngineHandle* h : {&from_file, &from_image}) {
    const trie::TempTrie& t = h->base();
    ASSERT_EQ(t.nodeCount(), image.state_count);
    ASSERT_EQ(t.datCodepoints().size(), image.code_count);
    // The alphabet starts at byte 20, right behind the 8-byte magic and three 4-byte counts.
    for (size_t i = 0; i < image.code_count; ++i)
      ASSERT_EQ(t.datCodepoints()[i], u32At(20 + 4 * i)) << i;
    const auto base = t.datBase();
    const auto check = t.datCheck();
    for (uint32_t i = 0; i < image.state_count; ++i) {
      ASSERT_EQ(base[i], u32At(image.baseOffset() + 4 * size_t{i})) << i;
      ASSERT_EQ(check[i], u32At(image.checkOffset() + 4 * size_t{i})) << i;
      // Each value record is the word id followed by the score's bits four bytes later. All states
      // are compared, including those where no word ends.
      ASSERT_EQ(t.wordId(i), u32At(image.valuesOffset() + 8 * size_t{i})) << i;
      ASSERT_EQ(std::bit_cast<uint32_t>(t.score(i)),
                u32At(image.valuesOffset() + 8 * size_t{i} + 4))
          << i;
    }
  }
  EXPECT_EQ(from_file.engine().next_word_id, from_image.engine().next_word_id);
}

// The counter becomes the largest id plus one, compared unsigned. For 7, 0x80000000 and 3 that is
// 0x80000001; a signed comparison would pick 7 and give 8. For 0xFFFFFFFF the sum wraps to 0, and
// the counter goes on to 1.
TEST(BinaryDictInstallTest, CounterAfterTheLargestIdIsAnAssignment) {
  struct Case {
    std::vector<uint32_t> ids;
    uint32_t next;
  };
  const Case cases[] = {
      {{0}, 1},  // no word at all: the root only
      {{7, 0x80000000u, 3}, 0x80000001u},
      {{2}, 3},
      // No id is left above 0xFFFFFFFF: the counter wraps as it does itself.
      {{5, 0xFFFFFFFFu}, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::vector<DatWord> words;
    for (uint32_t id : c.ids)
      words.push_back({"w" + std::to_string(words.size()), id, 1.0f});
    const std::string path =
        temp_files.write("counter_" + std::to_string(n++), buildBinaryDict(words).bytes);
    EngineHandle h;
    h.engine().next_word_id = 1000;  // not a maximum: a lower value replaces it
    ASSERT_TRUE(loadDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), false)
                    .has_value())
        << n;
    EXPECT_EQ(h.engine().next_word_id, c.next) << n;
  }
}

// A header with three zero counts is a complete dictionary. Installing it replaces the counter 50
// by 1, as no id was found, and the lexicon counts as loaded although it has no states, so a child
// lookup from the root must cope with empty arrays.
TEST(BinaryDictInstallTest, BareHeaderAndIgnoredEntryList) {
  {
    const std::string path = temp_files.write("bare_sys", qn::testing::binaryDictHeader(0, 0, 0));
    EngineHandle h;
    h.engine().next_word_id = 50;
    ASSERT_TRUE(loadDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), false)
                    .has_value());
    EXPECT_EQ(h.engine().next_word_id, 1u);
    EXPECT_FALSE(h.engine().tokenizer.isDictEmpty());
    EXPECT_FALSE(h.base().child(0, U'a').has_value());
    // As a user dictionary it changes nothing.
    ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
    EXPECT_EQ(h.engine().next_word_id, 1u);
    EXPECT_EQ(h.user().nodeCount(), 1u);
  }
  // Behind a complete value section the entry list may be anything: cut,
  // garbled or promising more records than there are.
  BinaryDictImage image = buildBinaryDict(dat_words, dict_entries);
  // The variants are a list missing altogether while the header still promises five records, a
  // list cut inside the third record, one with a malformed word at its end, and the same with an
  // absurd count. The cuts are taken first because appendRawEntry changes the image in place.
  std::vector<std::vector<uint8_t>> variants;
  variants.push_back(qn::testing::truncated(image.bytes, image.entriesOffset()));
  variants.push_back(qn::testing::truncated(image.bytes, image.entry_offsets[2] + 5));
  qn::testing::appendRawEntry(image, "\xff\xfe", 0, 1.0f);
  variants.push_back(image.bytes);
  variants.push_back(image.bytes);
  // Header counts are numbered in file order: 0 is the alphabet, 1 the states, 2 the entries.
  qn::testing::setHeaderCount(variants.back(), 2, 0xFFFFFFFFu);
  int n = 0;
  for (const auto& bytes : variants) {
    const std::string path = temp_files.write("entries_ignored_" + std::to_string(n++), bytes);
    EngineHandle h;
    ASSERT_TRUE(loadDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), false)
                    .has_value())
        << n;
    EXPECT_EQ(lookup(h.base(), "中国人")->word_id, 12u) << n;
    EXPECT_EQ(h.engine().next_word_id, (1u << 31) + 1) << n;
  }
}

// The system file sets the counter to first = 2^31 + 1, then every record of the user file takes
// one id in file order. The five entries get first to first + 4, the empty word first + 5 and the
// second "发展" first + 6, which leaves the counter at first + 7.
TEST(BinaryDictSkipTest, EntryListGoesToTheUserLexiconWithNewIds) {
  const std::string sys = temp_files.write("skip_sys", buildBinaryDict(dat_words).bytes);
  BinaryDictImage user_image = buildBinaryDict({{"别的", 99, 1.0f}}, dict_entries);
  qn::testing::appendRawEntry(user_image, "", 8, 0.5f);       // the empty word, on the root
  qn::testing::appendRawEntry(user_image, "发展", 9, -4.0f);  // twice: the later record wins
  std::vector<uint8_t> bytes = user_image.bytes;
  bytes.insert(bytes.end(), {'t', 'r', 'a', 'i', 'l'});  // ignored
  const std::string usr = temp_files.write("skip_usr", bytes);
  const EngineConfig config{sys.c_str(), usr.c_str()};
  QnEngine* slot = nullptr;
  ASSERT_EQ(qn_engine_new(&config, &slot), QN_STATUS_OK);
  EngineHandle h(slot);
  const uint32_t first = (1u << 31) + 1;
  // Starts at 1 because entry 0, "发展", is overwritten by the later record and is checked on its
  // own below.
  for (size_t i = 1; i < dict_entries.size(); ++i) {
    auto s = lookup(h.user(), dict_entries[i].word);
    ASSERT_TRUE(s.has_value()) << dict_entries[i].word;
    EXPECT_EQ(s->word_id, first + i) << dict_entries[i].word;
    EXPECT_EQ(s->score, dict_entries[i].score);
    EXPECT_EQ(s->pos_id, dict_entries[i].pos_id);
  }
  EXPECT_EQ(h.user().wordId(0), first + 5);
  EXPECT_EQ(h.user().posId(0), 8);
  auto dup = lookup(h.user(), "发展");
  EXPECT_EQ(dup->word_id, first + 6);
  EXPECT_EQ(dup->score, -4.0f);
  EXPECT_EQ(dup->pos_id, 9);
  EXPECT_EQ(h.engine().next_word_id, first + 7);
  // The user file's double array is never installed or read.
  EXPECT_FALSE(lookup(h.user(), "别的").has_value());
  EXPECT_FALSE(lookup(h.base(), "别的").has_value());
  // The base lexicon is the system double array alone.
  EXPECT_FALSE(lookup(h.base(), "发展").has_value());
}

TEST(BinaryDictSkipTest, DoubleArrayContentsAreNeverLookedAt) {
  BinaryDictImage image = buildBinaryDict(dat_words, {{"词", 1, 2.0f}});
  // The header stays intact, since the skip road works out from its counts how far to step to the
  // entry list.
  std::fill(image.bytes.begin() + 20, image.bytes.begin() + image.entriesOffset(), 0xAB);
  const std::string path = temp_files.write("garbage_dat", image.bytes);
  EngineHandle h;
  ASSERT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_OK);
  EXPECT_EQ(lookup(h.user(), "词")->word_id, 1u);
  // A system dictionary loaded while the base lexicon holds words takes the
  // skip road too.
  ASSERT_EQ(qn_add_word(h.get(), "x", 1, 0, 1.0f, 0), QN_STATUS_OK);
  // addBaseWord takes its id from the caller and leaves the counter alone. "词" took 1 and "x" took
  // 2, so the load below gives "词" the id 3, not 78.
  ASSERT_TRUE(h.engine().tokenizer.addBaseWord(asBytes("基"), 77, 1.0f, 0).has_value());
  ASSERT_TRUE(
      loadDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), false).has_value());
  EXPECT_EQ(lookup(h.user(), "词")->word_id, 3u);
  EXPECT_EQ(lookup(h.base(), "基")->word_id, 77u);
  EXPECT_FALSE(lookup(h.base(), "词").has_value());
}

// Every way a binary file can be too short or malformed, on both roads.
TEST(BinaryDictFailureTest, EveryFailureRow) {
  // Each row gives a damaged file, the road it takes and what must be left behind. A failed
  // install leaves the base lexicon empty, while a failed entry list keeps the words read before
  // the bad record and the ids they used.
  const BinaryDictImage image = buildBinaryDict(dat_words, dict_entries);
  auto cut = [&](size_t n) { return qn::testing::truncated(image.bytes, n); };
  auto withCount = [&](int which, uint32_t v) {
    std::vector<uint8_t> b = image.bytes;
    qn::testing::setHeaderCount(b, which, v);
    return b;
  };
  // The malformed word is third of four. Its id is spent before its bytes are checked, hence three
  // ids for two kept words, whereas a record cut short by the end of the file spends none. "后"
  // must not be reached.
  BinaryDictImage bad_word = buildBinaryDict({}, {dict_entries[0], dict_entries[1]});
  qn::testing::appendRawEntry(bad_word, "\xe4\xb8", 0, 1.0f);  // a cut 中
  qn::testing::appendRawEntry(bad_word, "后", 0, 1.0f);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool is_user;
    Error error;
    uint32_t ids_spent;  // counter advance
    size_t words_kept;   // leading entries of the file kept in the user lexicon
  };
  const Case cases[] = {
      {"magic alone", cut(8), false, Error::Io, 0, 0},
      {"19 bytes, system", cut(19), false, Error::Io, 0, 0},
      {"19 bytes, user", cut(19), true, Error::Io, 0, 0},
      {"ends in the alphabet", cut(22), false, Error::Io, 0, 0},
      {"ends in BASE", cut(image.baseOffset() + 3), false, Error::Io, 0, 0},
      {"ends in CHECK", cut(image.checkOffset() + 4), false, Error::Io, 0, 0},
      {"ends in the values", cut(image.entriesOffset() - 1), false, Error::Io, 0, 0},
      {"state count beyond the file", withCount(1, 0xFFFFFFFFu), false, Error::Io, 0, 0},
      {"code count beyond the file", withCount(0, 0xFFFFFFFFu), false, Error::Io, 0, 0},
      {"double array beyond the file, user", cut(image.entriesOffset() - 1), true, Error::Io, 0, 0},
      {"huge counts, user", withCount(1, 0xFFFFFFFFu), true, Error::Io, 0, 0},
      {"ends in the third entry's fixed fields", cut(image.entry_offsets[2] + 7), true, Error::Io,
       2, 2},
      {"ends in the third entry's word", cut(image.entry_offsets[2] + 9), true, Error::Io, 2, 2},
      {"more entries than records", withCount(2, 6), true, Error::Io, 5, 5},
      {"malformed third word", bad_word.bytes, true, Error::InvalidUtf8, 3, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = temp_files.write("fail_" + std::to_string(n++), c.bytes);
    // Declared outside the inner block so that it outlives the engine. The block ends with the
    // engine freed, and only then can the live blocks be expected to be 0.
    qn::testing::FailingAllocator a;
    {
      qn::testing::ScopedProcessAllocator scope(a);
      EngineHandle h;
      // Starting at 10 makes the ids easy to trace: kept entry i must have id 10 + i.
      h.engine().next_word_id = 10;
      const uint64_t before = a.attempts();
      auto r = loadDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), c.is_user);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(h.engine().next_word_id, 10 + c.ids_spent) << c.name;
      EXPECT_TRUE(h.engine().tokenizer.isDictEmpty()) << c.name;
      for (size_t i = 0; i < dict_entries.size(); ++i) {
        const auto s = lookup(h.user(), dict_entries[i].word);
        EXPECT_EQ(s.has_value(), i < c.words_kept) << c.name << " " << i;
        if (s) {
          EXPECT_EQ(s->word_id, 10 + i) << c.name;
        }
      }
      if (c.words_kept == 0) {
        EXPECT_EQ(h.user().nodeCount(), 1u) << c.name;
      }
      if (c.error == Error::Io && c.words_kept == 0) {
        // Nothing beyond the file image was asked for, and nothing at all
        // where the double array is installed: that road reads the file
        // section by section and checks the sizes first.
        const bool install = !c.is_user && c.bytes.size() >= min_dict_size;
        // Attempts count refused requests too, so a row with a count of 0xFFFFFFFF also shows that
        // no memory was requested for that many items. User rows and files below min_dict_size ask
        // for one block, the file image.
        EXPECT_EQ(a.attempts() - before, install ? 0u : 1u) << c.name;
      }
      // Every row fails as a user dictionary too: the truncated system files
      // cut the double array the skip road steps over.
      EXPECT_EQ(qn_reload_user_dict(h.get(), path.c_str()), QN_STATUS_IO_ERROR) << c.name;
    }
    EXPECT_EQ(a.liveBlocks(), 0) << c.name;
    const EngineConfig config{c.is_user ? nullptr : path.c_str(),
                              c.is_user ? path.c_str() : nullptr};
    // A non-null start value lets the check below show that a failed creation writes null to the
    // slot. The public call reports malformed UTF-8 in a dictionary as an I/O error as well, so
    // all rows expect the same status.
    QnEngine* slot = reinterpret_cast<QnEngine*>(0x1);
    EXPECT_EQ(qn_engine_new(&config, &slot), QN_STATUS_IO_ERROR) << c.name;
    EXPECT_EQ(slot, nullptr) << c.name;
  }
  // The magic changed between the format check and the read.
  std::vector<uint8_t> foreign = image.bytes;
  qn::testing::breakMagic(foreign, 7);
  const std::string path = temp_files.write("foreign", foreign);
  EngineHandle h;
  // Called directly, the loader has no earlier format check to lean on and must reject the wrong
  // magic itself.
  auto r = loadBinaryDictFile(h.engine().tokenizer, h.engine().next_word_id, path.c_str(), true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::Io);
  auto missing = loadBinaryDictFile(h.engine().tokenizer, h.engine().next_word_id,
                                    temp_files.path("missing").c_str(), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::Io);
  // Below 20 bytes the image cannot even hold the header.
  auto tiny = loadBinaryDict(h.engine().tokenizer, h.engine().next_word_id,
                             Bytes(image.bytes.data(), 19), false);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), Error::Io);
}

TEST(BinaryDictAllocationTest, EveryFailureOfBothRoadsLeaksNothing) {
  const std::string sys =
      temp_files.write("oom_sys", buildBinaryDict(dat_words, dict_entries).bytes);
  const std::string usr =
      temp_files.write("oom_usr", buildBinaryDict(dat_words, dict_entries).bytes);
  const EngineConfig config{sys.c_str(), usr.c_str()};
  // image, four arrays and the installed copies; image and words of the
  // entry list.
  EXPECT_GT(sweepEngineCreation(config), engineCreationAllocations() + 9);
}

// ---- the double array and the dynamic trie agree ----

struct TokenView {
  uint32_t byte_start, byte_end, char_start, char_end;
  uint16_t source, tag;
  uint32_t score_bits;
  bool operator==(const TokenView&) const = default;
};

std::vector<TokenView> tokenize(QnEngine* e, const std::string& text, uint32_t mode) {
  std::vector<TokenView> out;
  // A lambda without captures converts to the plain function pointer the C interface takes, so the
  // output vector travels through the user pointer. Fields are copied at once and the token
  // pointer is not kept.
  auto cb = [](const QnToken* t, const char*, size_t, void* user) {
    static_cast<std::vector<TokenView>*>(user)->push_back(
        {t->byte_start, t->byte_end, t->char_start, t->char_end, t->source, t->tag,
         std::bit_cast<uint32_t>(t->score)});
  };
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_EQ(qn_tokenize(e, text.data(), text.size(), mode, cb, &out), QN_STATUS_OK) << text;
  return out;
}

TEST(BinaryDictEquivalenceTest, TextAndBinarySystemDictsTokenizeAlike) {
  // Many words over a small alphabet, so that words share long prefixes and
  // the double array has dense branching.
  const std::vector<std::string> alphabet = {"中", "国", "人", "民", "大", "学", "生", "活",
                                             "发", "展", "经", "济", "社", "会", "文", "化",
                                             "a",  "b",  "1",  "𠀀", "ё",  "家", "长", "的"};
  std::mt19937 rng(20240607);
  std::vector<DatWord> words;
  std::string text_dict;
  char buf[64];
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    // Words have one to four characters. With only 24 possible single-character words, repeats are
    // all but certain, so the text loader and the binary image must settle a repeated word the
    // same way.
    const int len = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < len; ++k)
      w += alphabet[rng() % alphabet.size()];
    // Whole numbers from -1000 to 1000 divided by 97 give scores between about -10.3 and 10.3,
    // mostly with no short decimal form, which tests how exactly the text loader parses them.
    const float score = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 97.0f;
    const uint32_t id = 100000 + 3 * static_cast<uint32_t>(i);
    words.push_back({w, id, i % 5 == 0 ? 1.0f : score});
    // Every fifth line has no score and must load as 1.0, the value stored in the binary image for
    // the same word.
    if (i % 5 == 0) {
      text_dict += w + "\n";
    } else if (i % 2 == 0) {
      // Hexadecimal notation writes the float exactly. These lines also use a tab as separator and
      // carry an extra field, neither of which may change the tokens.
      std::snprintf(buf, sizeof buf, "\t%a  x\n", static_cast<double>(score));
      text_dict += w + buf;
    } else {
      // Nine significant digits are enough to bring any float back to the same bits.
      std::snprintf(buf, sizeof buf, " %.9g\n", static_cast<double>(score));
      text_dict += w + buf;
    }
  }
  const std::string text_path = temp_files.path("equiv.txt");
  writeFile(text_path, text_dict);
  const std::string bin_path = temp_files.write("equiv.bin", buildBinaryDict(words).bytes);

  const EngineConfig text_config{text_path.c_str(), nullptr};
  const EngineConfig bin_config{bin_path.c_str(), nullptr};
  QnEngine* t = nullptr;
  QnEngine* b = nullptr;
  ASSERT_EQ(qn_engine_new(&text_config, &t), QN_STATUS_OK);
  ASSERT_EQ(qn_engine_new(&bin_config, &b), QN_STATUS_OK);
  EngineHandle text_engine(t);
  EngineHandle bin_engine(b);
  // All 3000 text lines use up an id, repeats included, so the counter goes from 1 to 3001. The
  // binary file brings its own ids, the last being 100000 + 3 * 2999 = 108997, so its counter is
  // 108998.
  ASSERT_EQ(text_engine.engine().next_word_id, 3001u);
  ASSERT_EQ(bin_engine.engine().next_word_id, 100000u + 3 * 2999 + 1);

  std::vector<std::string> texts = {"", "中国人民大学生活", "abc 中国！经济。", "x"};
  const std::vector<std::string> extra = {" ", "，", "。", "z", "9", "的"};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int pieces = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < pieces; ++k) {
      // Of ten equally likely values, 0 to 5 pick a dictionary word, 6 to 8 a single character of
      // the alphabet and 9 a piece from extra, so texts are rich in matches but also contain gaps
      // and segment ends.
      const uint32_t r = rng() % 10;
      if (r < 6) {
        s += words[rng() % words.size()].word;
      } else if (r < 9) {
        s += alphabet[rng() % alphabet.size()];
      } else {
        s += extra[rng() % extra.size()];
      }
    }
    texts.push_back(s);
  }
  size_t base_tokens = 0;
  for (const std::string& s : texts) {
    for (uint32_t mode : {0u, 1u, 2u}) {
      const auto from_text = tokenize(text_engine.get(), s, mode);
      const auto from_bin = tokenize(bin_engine.get(), s, mode);
      ASSERT_EQ(from_text, from_bin) << "mode " << mode << ": " << s;
      for (const TokenView& v : from_text)
        base_tokens += v.source == QN_SOURCE_BASE_LEXICON;
    }
  }
  // Two engines that found no dictionary word at all would agree as well; this makes sure the
  // comparison covered many tokens from the base lexicon.
  EXPECT_GT(base_tokens, 1000u);
}

}  // namespace
}  // namespace qn::ffi
