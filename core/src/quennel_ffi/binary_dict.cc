#include "quennel_ffi/binary_dict.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "base/alloc.h"
#include "lexicon/trie.h"
#include "quennel_ffi/dict.h"
#include "quennel_ffi/engine.h"

namespace qn::ffi {
namespace {

static_assert(sizeof(BinaryDictHeader) == min_dict_size);
static_assert(sizeof(BinaryDictEntry) == 8);
static_assert(sizeof(trie::DatValue) == 8);

// Closes a stream once, when the scope that opened it ends.
class FileCloser {
 public:
  explicit FileCloser(FILE* f) : file_(f) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { std::fclose(file_); }

 private:
  FILE* file_;
};

// An array of n trivial elements from an allocator, freed with it.
template <class T>
class OwnedArray {
 public:
  OwnedArray(Allocator a, size_t n) : allocator_(a), data_(a.allocateArray<T>(n)), size_(n) {}
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() {
    if (data_ != nullptr) allocator_.releaseArray(data_, size_);
  }

  bool ok() const { return data_ != nullptr; }
  T* data() { return data_; }
  T& operator[](size_t i) {
    QN_CHECK(i < size_);
    return data_[i];
  }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  Allocator allocator_;
  T* data_;
  size_t size_;
};

// Bytes from pos to the end of the image; 0 when pos lies past it.
uint64_t remaining(Bytes image, uint64_t pos) {
  return pos < image.size() ? image.size() - pos : 0;
}

// The little-endian u32 at p, on any host.
uint32_t loadU32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
}

// n little-endian u32 from p into out.
void decodeU32s(const uint8_t* p, uint32_t* out, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n != 0) std::memcpy(out, p, 4 * n);
  } else {
    for (size_t i = 0; i < n; ++i)
      out[i] = loadU32(p + 4 * i);
  }
}

Result<uint32_t> readField(Bytes image, uint64_t& pos) {
  auto v = readU32(image, pos);
  if (!v) return fail(Error::Io);
  return *v;
}

// The install road: the double array becomes the base lexicon.
Result<void> installDat(Engine& engine, Bytes image, uint64_t& pos, const BinaryDictHeader& h) {
  // Four arrays of up to 80 GiB are sized from the header alone; make sure the
  // file really holds them before asking for the memory.
  const uint64_t dat_bytes = 4 * uint64_t{h.code_count} + 16 * uint64_t{h.state_count};
  if (dat_bytes > remaining(image, pos)) return fail(Error::Io);

  const uint8_t* p = image.data() + pos;
  const size_t codes = h.code_count;
  const size_t states = h.state_count;
  // The trie copies the arrays it is given. On a little-endian host the
  // sections, once aligned for u32, are those arrays already, so they are
  // handed over where they lie instead of being decoded into copies first.
  if constexpr (std::endian::native == std::endian::little) {
    if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0) {
      const auto* words = std::launder(reinterpret_cast<const uint32_t*>(p));
      const auto* values =
          std::launder(reinterpret_cast<const trie::DatValue*>(p + 4 * codes + 8 * states));
      uint32_t largest_id = 0;
      for (size_t i = 0; i < states; ++i)
        largest_id = values[i].word_id > largest_id ? values[i].word_id : largest_id;
      pos += dat_bytes;
      QN_TRY(engine.tokenizer.loadDatDict({values, states}, {words, codes}, {words + codes, states},
                                          {words + codes + states, states}));
      engine.next_word_id = largest_id == UINT32_MAX ? 1 : largest_id + 1;
      return {};
    }
  }

  const Allocator a = engine.tokenizer.allocator;
  // Declared in allocation order, so they are freed newest first.
  OwnedArray<uint32_t> alphabet(a, h.code_count);
  if (!alphabet.ok()) return fail(Error::OutOfMemory);
  OwnedArray<uint32_t> base(a, h.state_count);
  if (!base.ok()) return fail(Error::OutOfMemory);
  OwnedArray<uint32_t> check(a, h.state_count);
  if (!check.ok()) return fail(Error::OutOfMemory);
  OwnedArray<trie::DatValue> values(a, h.state_count);
  if (!values.ok()) return fail(Error::OutOfMemory);

  // The four sections lie inside the image (checked above), so each is
  // decoded whole.
  decodeU32s(p, alphabet.data(), h.code_count);
  p += 4 * size_t{h.code_count};
  decodeU32s(p, base.data(), h.state_count);
  p += 4 * size_t{h.state_count};
  decodeU32s(p, check.data(), h.state_count);
  p += 4 * size_t{h.state_count};
  uint32_t largest_id = 0;
  trie::DatValue* v = values.data();
  for (uint32_t i = 0; i < h.state_count; ++i) {
    const uint32_t id = loadU32(p + 8 * size_t{i});
    v[i] = trie::DatValue{id, std::bit_cast<float>(loadU32(p + 8 * size_t{i} + 4))};
    largest_id = id > largest_id ? id : largest_id;
  }
  pos += dat_bytes;

  QN_TRY(engine.tokenizer.loadDatDict(values.span(), alphabet.span(), base.span(), check.span()));
  // An assignment, not a maximum: later ids lie above every id of the double
  // array. The counter's own wrap applies when the largest id is 0xFFFFFFFF.
  engine.next_word_id = largest_id == UINT32_MAX ? 1 : largest_id + 1;
  return {};
}

}  // namespace

std::optional<uint32_t> readU32(Bytes image, uint64_t& pos) {
  if (remaining(image, pos) < 4) return std::nullopt;
  const uint8_t* p = image.data() + pos;
  pos += 4;
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::optional<uint16_t> readU16(Bytes image, uint64_t& pos) {
  if (remaining(image, pos) < 2) return std::nullopt;
  const uint8_t* p = image.data() + pos;
  pos += 2;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

Result<bool> isBinaryDict(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return fail(Error::Io);
  uint8_t head[sizeof dict_magic_v4];
  const size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  return n == sizeof head && std::memcmp(head, dict_magic_v4, sizeof head) == 0;
}

Result<void> loadBinaryDictFile(Engine& engine, const char* path, bool is_user) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return fail(Error::Io);
  // Destroyed after the image below: the buffer is freed, then the file closed.
  FileCloser closer(file);
  if (std::fseek(file, 0, SEEK_END) != 0) return fail(Error::Io);
  const long size = std::ftell(file);
  if (size < 0) return fail(Error::Io);
  if (std::fseek(file, 0, SEEK_SET) != 0) return fail(Error::Io);
  if (!std::in_range<size_t>(size)) return fail(Error::OutOfMemory);

  const size_t n = static_cast<size_t>(size);
  OwnedArray<uint8_t> image(engine.tokenizer.allocator, n);
  if (!image.ok()) return fail(Error::OutOfMemory);
  if (std::fread(image.data(), 1, n, file) != n) return fail(Error::Io);
  if (n < min_dict_size) return fail(Error::Io);
  // The file may have changed since the format check.
  if (std::memcmp(image.data(), dict_magic_v4, sizeof dict_magic_v4) != 0) return fail(Error::Io);
  return loadBinaryDict(engine, image.span(), is_user);
}

Result<void> loadBinaryDict(Engine& engine, Bytes image, bool is_user) {
  uint64_t pos = sizeof dict_magic_v4;
  BinaryDictHeader header{};
  auto code_count = readField(image, pos);
  if (!code_count) return fail(code_count.error());
  auto state_count = readField(image, pos);
  if (!state_count) return fail(state_count.error());
  auto entry_count = readField(image, pos);
  if (!entry_count) return fail(entry_count.error());
  header.code_count = *code_count;
  header.state_count = *state_count;
  header.entry_count = *entry_count;

  if (!is_user && engine.tokenizer.isDictEmpty()) return installDat(engine, image, pos, header);
  QN_TRY(skipDat(image, pos, header.code_count, header.state_count));
  return loadV2Entries(engine, image, pos, header.entry_count);
}

Result<void> skipDat(Bytes image, uint64_t& pos, uint32_t code_count, uint32_t state_count) {
  // At most 20 x (2^32 - 1): no overflow in 64 bits.
  const uint64_t dat_bytes = 4 * uint64_t{code_count} + 16 * uint64_t{state_count};
  if (pos > image.size() || dat_bytes > image.size() - pos) return fail(Error::Io);
  pos += dat_bytes;
  return {};
}

Result<void> loadV2Entries(Engine& engine, Bytes image, uint64_t& pos, uint32_t entry_count) {
  for (uint32_t i = 0; i < entry_count; ++i) {
    auto word_len = readU16(image, pos);
    if (!word_len) return fail(Error::Io);
    auto pos_id = readU16(image, pos);
    if (!pos_id) return fail(Error::Io);
    auto score_bits = readU32(image, pos);
    if (!score_bits) return fail(Error::Io);
    const BinaryDictEntry entry{*word_len, *pos_id, std::bit_cast<float>(*score_bits)};
    // A word cut by the end of the file spends no id.
    if (entry.word_len > remaining(image, pos)) return fail(Error::Io);
    const uint32_t id = allocWordId(engine);
    QN_TRY(engine.tokenizer.addWord(image.subspan(pos, entry.word_len), id, entry.score,
                                    entry.pos_id));
    pos += entry.word_len;
  }
  return {};
}

}  // namespace qn::ffi
