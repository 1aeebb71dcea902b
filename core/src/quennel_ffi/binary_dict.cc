#include "quennel_ffi/binary_dict.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "base/alloc.h"
#include "base/list.h"
#include "base/owned_array.h"
#include "lexicon/trie.h"
#include "quennel_ffi/dict.h"
#include "tokenizer/tokenizer.h"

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

Result<uint32_t> readField(Bytes image, uint64_t& pos) {
  auto v = readU32(image, pos);
  if (!v) return fail(Error::Io);
  return *v;
}

// Where the install road reads the sections from: the file itself, or an
// image of it already in memory. read() fills n bytes or fails.
struct FileSource {
  FILE* file;
  bool read(void* out, size_t n) { return std::fread(out, 1, n, file) == n; }
};
struct ImageSource {
  Bytes image;
  uint64_t pos;
  bool read(void* out, size_t n) {
    if (n > remaining(image, pos)) return false;
    if (n != 0) std::memcpy(out, image.data() + pos, n);
    pos += n;
    return true;
  }
};

// The install road: the double array becomes the base lexicon. The source
// stands just past the header, with `left` bytes after it. The sections are
// read a chunk at a time straight into the trie's units: from a file, an
// image would be as big again as the double array and all of it fresh
// memory, every page a fault, on every engine creation.
template <class Source>
Result<void> installDat(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, Source& source,
                        uint64_t left, const BinaryDictHeader& h) {
  // Sections of up to 80 GiB are sized from the header alone; make sure the
  // file really holds them before asking for the memory.
  const uint64_t dat_bytes = 4 * uint64_t{h.code_count} + 16 * uint64_t{h.state_count};
  if (dat_bytes > left) return fail(Error::Io);

  const Allocator a = tokenizer.allocator;
  // Declared in allocation order, so they are freed newest first.
  List<uint32_t> alphabet(a);
  QN_TRY(alphabet.reserve(h.code_count));
  uint32_t* codes = alphabet.extendWithinCapacity(h.code_count);
  List<trie::DatUnit> units(a);
  QN_TRY(units.reserve(h.state_count));
  trie::DatUnit* u = units.extendWithinCapacity(h.state_count);
  constexpr size_t chunk_bytes = size_t{1} << 20;
  const size_t buffer_bytes =
      dat_bytes < chunk_bytes ? static_cast<size_t>(dat_bytes) : chunk_bytes;
  OwnedArray<uint8_t> buffer(a, buffer_bytes);
  if (!buffer.ok()) return fail(Error::OutOfMemory);

  // Reads `count` records of `width` bytes, handing each to take(index, p).
  auto readSection = [&](size_t count, size_t width, auto&& take) -> Result<void> {
    const size_t per_chunk = buffer_bytes / width;
    for (size_t at = 0; at < count; at += per_chunk) {
      const size_t n = count - at < per_chunk ? count - at : per_chunk;
      if (!source.read(buffer.data(), width * n)) return fail(Error::Io);
      const uint8_t* p = buffer.data();
      for (size_t i = 0; i < n; ++i)
        take(at + i, p + width * i);
    }
    return {};
  };
  QN_TRY(readSection(h.code_count, 4, [&](size_t i, const uint8_t* p) { codes[i] = loadU32(p); }));
  QN_TRY(
      readSection(h.state_count, 4, [&](size_t i, const uint8_t* p) { u[i].base = loadU32(p); }));
  QN_TRY(
      readSection(h.state_count, 4, [&](size_t i, const uint8_t* p) { u[i].check = loadU32(p); }));
  uint32_t largest_id = 0;
  QN_TRY(readSection(h.state_count, 8, [&](size_t i, const uint8_t* p) {
    const uint32_t id = loadU32(p);
    u[i].word_id = id;
    u[i].score = std::bit_cast<float>(loadU32(p + 4));
    largest_id = id > largest_id ? id : largest_id;
  }));

  QN_TRY(tokenizer.loadDatDictUnits(std::move(units), alphabet.span()));
  // An assignment, not a maximum: later ids lie above every id of the double
  // array. The counter's own wrap applies when the largest id is 0xFFFFFFFF.
  next_word_id = largest_id == UINT32_MAX ? 1 : largest_id + 1;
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

Result<void> loadBinaryDictFile(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id,
                                const char* path, bool is_user) {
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
  // A system dictionary of an engine with an empty base lexicon installs its
  // double array and reads nothing else (loadBinaryDict); that road reads
  // the file itself rather than an image of it.
  if (!is_user && tokenizer.isDictEmpty() && n >= min_dict_size) {
    uint8_t head[min_dict_size];
    if (std::fread(head, 1, sizeof head, file) != sizeof head) return fail(Error::Io);
    // The file may have changed since the format check.
    if (std::memcmp(head, dict_magic_v4, sizeof dict_magic_v4) != 0) return fail(Error::Io);
    BinaryDictHeader header{};
    header.code_count = loadU32(head + 8);
    header.state_count = loadU32(head + 12);
    header.entry_count = loadU32(head + 16);
    FileSource source{file};
    return installDat(tokenizer, next_word_id, source, n - sizeof head, header);
  }
  OwnedArray<uint8_t> image(tokenizer.allocator, n);
  if (!image.ok()) return fail(Error::OutOfMemory);
  if (std::fread(image.data(), 1, n, file) != n) return fail(Error::Io);
  if (n < min_dict_size) return fail(Error::Io);
  // The file may have changed since the format check.
  if (std::memcmp(image.data(), dict_magic_v4, sizeof dict_magic_v4) != 0) return fail(Error::Io);
  return loadBinaryDict(tokenizer, next_word_id, image.span(), is_user);
}

Result<void> loadBinaryDict(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, Bytes image,
                            bool is_user) {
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

  if (!is_user && tokenizer.isDictEmpty()) {
    ImageSource source{image, pos};
    return installDat(tokenizer, next_word_id, source, remaining(image, pos), header);
  }
  QN_TRY(skipDat(image, pos, header.code_count, header.state_count));
  return loadV2Entries(tokenizer, next_word_id, image, pos, header.entry_count);
}

Result<void> skipDat(Bytes image, uint64_t& pos, uint32_t code_count, uint32_t state_count) {
  // At most 20 x (2^32 - 1): no overflow in 64 bits.
  const uint64_t dat_bytes = 4 * uint64_t{code_count} + 16 * uint64_t{state_count};
  if (pos > image.size() || dat_bytes > image.size() - pos) return fail(Error::Io);
  pos += dat_bytes;
  return {};
}

Result<void> loadV2Entries(tokenizer::Tokenizer& tokenizer, uint32_t& next_word_id, Bytes image,
                           uint64_t& pos, uint32_t entry_count) {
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
    const uint32_t id = allocWordId(next_word_id);
    QN_TRY(tokenizer.addWord(image.subspan(pos, entry.word_len), id, entry.score, entry.pos_id));
    pos += entry.word_len;
  }
  return {};
}

}  // namespace qn::ffi
