/*
 * Turns a word list into the bytes of a binary double-array dictionary, with helpers that damage,
 * save or supply such data. buildBinaryDict maps words to alphabet codes and sorts them, then
 * Builder::place recurses over ranges of that order while findBase picks each state's base against
 * the shared FreeSlots. The finished arrays are written little-endian as header, alphabet, bases,
 * checks, values and entries. Entries go through appendRawEntry, which patches the count in the
 * header, so the header has to be in the buffer first.
 */
#include "support/dict_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <numeric>

namespace qn::testing {
namespace {

constexpr uint8_t dict_magic[8] = {'Q', 'N', 'D', 'I', 'C', 'T', '1', 0};

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void patchU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes well-formed UTF-8; the writer is only given valid words.
std::vector<uint32_t> decode(std::string_view s) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The lead byte gives its low 5, 4 or 3 bits and each continuation byte adds 6 more. For C3
    // A9: 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    if (i + len > s.size()) std::abort();
    for (int k = 1; k < len; ++k)
      cp = cp << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  return cps;
}

// Free-slot finder: next(x) is the smallest unused slot >= x, found through
// path-halving links over runs of used slots; isFree is a plain byte lookup,
// since it runs for every child of every candidate base.
class FreeSlots {
 public:
  size_t next(size_t x) {
    grow(x + 1);
    while (parent_[x] != x) {
      // Pointing x at its grandparent shortens the chain for later searches; a slot that is its
      // own parent is free and ends the walk.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
      grow(x + 1);
    }
    return x;
  }
  // Slots beyond the table have never been used, so they count as free without growing it.
  bool isFree(size_t x) const { return x >= used_.size() || used_[x] == 0; }
  void use(size_t x) {
    // Room for x + 2 slots makes sure the link target x + 1 exists too.
    grow(x + 2);
    parent_[x] = x + 1;
    used_[x] = 1;
  }

 private:
  void grow(size_t n) {
    if (parent_.size() >= n) return;
    const size_t old = parent_.size();
    parent_.resize(std::max(n, old * 2 + 1024));
    used_.resize(parent_.size(), 0);
    // New slots link to themselves, which is what marks them as free for next().
    std::iota(parent_.begin() + static_cast<ptrdiff_t>(old), parent_.end(), old);
  }
  std::vector<size_t> parent_;
  std::vector<uint8_t> used_;
};

struct Builder {
  std::vector<std::vector<uint32_t>> codes;  // each word as code ids
  std::vector<size_t> order;                 // word indexes, sorted by codes
  std::span<const DatWord> words;
  std::vector<uint32_t> base, check;
  std::vector<std::pair<uint32_t, float>> values;
  FreeSlots free_slots;
  // Indexed by std::bit_width of the child count, which runs from 0 to 64 for a 64-bit size.
  size_t resume_at[65] = {};

  // Grows the three arrays together, so one index is valid in all of them. A slot no state claims
  // keeps check 0.
  void ensure(size_t n) {
    if (base.size() < n) {
      base.resize(n, 0);
      check.resize(n, 0);
      values.resize(n, {0, 0.0f});
    }
  }

  // First fit over the free slots. Slots only ever fill up, so where a state
  // with about as many children last found no room, the next one will not
  // either: each size class resumes where its last search ended. This keeps
  // large dictionaries from probing the same old holes again and again.
  uint32_t findBase(const std::vector<uint32_t>& child_codes) {
    const uint32_t first = child_codes.front();
    // Child counts with the same bit width share a class: 4 to 7 children all use index 3.
    size_t& resume = resume_at[std::bit_width(child_codes.size())];
    // The codes ascend, so first is the smallest; starting no lower than it keeps slot - first
    // from wrapping below zero.
    size_t slot = free_slots.next(std::max<size_t>(first, resume));
    for (;; slot = free_slots.next(slot + 1)) {
      // With root codes {1, 3} and only slot 0 taken, slot is 1 and b is 0; slot 3 is free as
      // well, so the base is 0.
      const size_t b = slot - first;
      bool fits = true;
      for (size_t k = 1; k < child_codes.size() && fits; ++k) {
        fits = free_slots.isFree(b + child_codes[k]);
      }
      if (fits) break;
    }
    resume = slot;
    return static_cast<uint32_t>(slot - first);
  }

  // order[lo, hi) share their first `depth` codes and end at or below state s.
  void place(size_t lo, size_t hi, size_t depth, uint32_t s) {
    size_t i = lo;
    // A word that is a prefix of others sorts ahead of them, so the words ending at this state are
    // all at the front of the range.
    for (; i < hi && codes[order[i]].size() == depth; ++i) {
      const DatWord& w = words[order[i]];
      values[s] = {w.word_id, w.score};  // stable order: the last one wins
    }
    std::vector<uint32_t> child_codes;
    std::vector<size_t> starts;
    for (size_t j = i; j < hi; ++j) {
      const uint32_t c = codes[order[j]][depth];
      if (child_codes.empty() || child_codes.back() != c) {
        child_codes.push_back(c);
        starts.push_back(j);
      }
    }
    if (child_codes.empty()) return;
    // The closing bound lets starts[k + 1] end the last child's range as well.
    starts.push_back(hi);
    const uint32_t b = findBase(child_codes);
    base[s] = b;
    // The last child code is the largest, so this covers every sibling before check is written.
    ensure(size_t{b} + child_codes.back() + 1);
    // All siblings are claimed before any recursion; otherwise the subtree of the first child
    // could take a slot that belongs to the next one.
    for (uint32_t c : child_codes) {
      free_slots.use(size_t{b} + c);
      // Adding 1 keeps a child of state 0 distinct from an unclaimed slot, whose check is 0.
      check[size_t{b} + c] = s + 1;
    }
    for (size_t k = 0; k < child_codes.size(); ++k) {
      place(starts[k], starts[k + 1], depth + 1, b + child_codes[k]);
    }
  }
};

}  // namespace

std::vector<uint8_t> binaryDictHeader(uint32_t code_count, uint32_t state_count,
                                      uint32_t entry_count) {
  std::vector<uint8_t> out(dict_magic, dict_magic + 8);
  putU32(out, code_count);
  putU32(out, state_count);
  putU32(out, entry_count);
  return out;
}

BinaryDictImage buildBinaryDict(const std::vector<DatWord>& words,
                                const std::vector<DictEntry>& entries) {
  Builder b;
  b.words = words;
  std::vector<std::vector<uint32_t>> cps;
  cps.reserve(words.size());
  std::vector<uint32_t> alphabet;
  for (const DatWord& w : words) {
    cps.push_back(decode(w.word));
    alphabet.insert(alphabet.end(), cps.back().begin(), cps.back().end());
  }
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  std::vector<uint32_t> code_of(0x110000, 0);
  // Codes start at 1: the words "ba" and "c" give a = 1, b = 2, c = 3. A child therefore never
  // lands on its parent's base itself.
  for (size_t i = 0; i < alphabet.size(); ++i)
    code_of.at(alphabet[i]) = static_cast<uint32_t>(i + 1);
  b.codes.resize(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    for (uint32_t cp : cps[i])
      b.codes[i].push_back(code_of.at(cp));
  }
  b.order.resize(words.size());
  std::iota(b.order.begin(), b.order.end(), 0);
  // Sorting by codes makes words with a common prefix adjacent, as place() needs; stability keeps
  // equal words in input order, which decides whose value remains.
  std::stable_sort(b.order.begin(), b.order.end(),
                   [&](size_t x, size_t y) { return b.codes[x] < b.codes[y]; });

  b.ensure(1);
  // Claimed before place() runs, so that no child can be given slot 0.
  b.free_slots.use(0);  // the root
  if (!words.empty()) b.place(0, words.size(), 0, 0);
  // A dictionary with no words still has its root state.

  BinaryDictImage image;
  image.code_count = static_cast<uint32_t>(alphabet.size());
  image.state_count = static_cast<uint32_t>(b.base.size());
  image.entry_count = static_cast<uint32_t>(entries.size());
  image.bytes = binaryDictHeader(image.code_count, image.state_count, image.entry_count);
  auto& out = image.bytes;
  out.reserve(image.entriesOffset());
  for (uint32_t cp : alphabet)
    putU32(out, cp);
  for (uint32_t v : b.base)
    putU32(out, v);
  for (uint32_t v : b.check)
    putU32(out, v);
  for (auto [id, score] : b.values) {
    putU32(out, id);
    putU32(out, std::bit_cast<uint32_t>(score));
  }
  // appendRawEntry counts up from here and rewrites the header field each time, ending at
  // entries.size() again.
  image.entry_count = 0;
  for (const DictEntry& e : entries)
    appendRawEntry(image, e.word, e.pos_id, e.score);
  return image;
}

std::vector<uint8_t> truncated(std::span<const uint8_t> bytes, size_t size) {
  if (size > bytes.size()) std::abort();
  return {bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size)};
}

void setHeaderCount(std::vector<uint8_t>& bytes, int which, uint32_t value) {
  // The counts follow the 8 magic bytes, 4 bytes each, so which = 2 patches bytes 16 to 19.
  patchU32(bytes, 8 + 4 * static_cast<size_t>(which), value);
}

void breakMagic(std::vector<uint8_t>& bytes, size_t index) {
  // The XOR changes a single bit, so a second call with the same index restores the byte.
  bytes.at(index) ^= 0x20;
}

void appendRawEntry(BinaryDictImage& image, std::string_view raw, uint16_t pos_id, float score) {
  // Taken before anything is appended, so it is the offset of the record's length field. A record
  // is 8 fixed bytes plus the word: "ab" takes 10.
  image.entry_offsets.push_back(image.bytes.size());
  putU16(image.bytes, static_cast<uint16_t>(raw.size()));
  putU16(image.bytes, pos_id);
  putU32(image.bytes, std::bit_cast<uint32_t>(score));
  image.bytes.insert(image.bytes.end(), raw.begin(), raw.end());
  ++image.entry_count;
  setHeaderCount(image.bytes, 2, image.entry_count);
}

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::abort();
}

void writeFile(const std::string& path, std::string_view text) {
  writeFile(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<DatWord> readWordList(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) std::abort();
  std::vector<DatWord> words;
  std::string line;
  while (std::getline(f, line)) {
    // The file is opened in binary mode, so a CRLF line still carries its '\r' here.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const size_t end = line.find_first_of(" \t", start);
    // Ids count accepted words, so skipped lines leave no gaps. When the word runs to the end of
    // the line, end is npos and substr stops at the end of the string.
    DatWord w{line.substr(start, end - start), static_cast<uint32_t>(words.size() + 1), 1.0f};
    if (end != std::string::npos) {
      const size_t s = line.find_first_not_of(" \t", end);
      if (s != std::string::npos) {
        // Turns npos into the line length when the score is the last field.
        const size_t e = std::min(line.find_first_of(" \t", s), line.size());
        float v;
        auto r = std::from_chars(line.data() + s, line.data() + e, v);
        // The score is taken only if the whole field parses; "1.5x" stops early and leaves 1.0.
        // Later fields are ignored.
        if (r.ec == std::errc() && r.ptr == line.data() + e) w.score = v;
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace qn::testing
