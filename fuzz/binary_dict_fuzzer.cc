// Binary dictionary loading on arbitrary files and on damaged valid ones.
//
// The first input byte picks the file: even, the magic followed by the rest
// of the input as it is; odd, a valid dictionary (one of two, by the second
// byte) damaged by the rest of the input, read as 7-byte edits (an operation,
// a 16-bit position, a 32-bit value) that set header counts, alphabet, BASE,
// CHECK or value entries anywhere, overwrite any four bytes, or truncate the
// file. The file is then loaded on the install road (system dictionary of a
// new engine), on the skip road (user dictionary of a new engine, a reload
// into an engine that holds a double array, and the system road of an engine
// whose base lexicon is not empty), and every engine that exists tokenizes a
// fixed text. Never a crash, an abort, a hang or a leak; every load gives 0
// or 4.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fuzz/fuzz_support.h"
#include "quennel.h"
#include "quennel_ffi/binary_dict.h"
#include "quennel_ffi/engine.h"
#include "support/dict_writer.h"
#include "support/failing_allocator.h"

namespace {

using qn::testing::BinaryDictImage;

qn::testing::FailingAllocator* counter = nullptr;
qn::testing::ScopedProcessAllocator* scope = nullptr;  // for the whole run
std::string path;
std::vector<BinaryDictImage> valid;

// Words of the dictionaries, and a text that meets all of them.
const char seed_text[] =
    "abcd \xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA\xE6\xB0\x91"
    "x\xF0\x9F\x98\x80"
    "ab!\xE4\xB8\xAD\xE5\x9B\xBD"
    "abc\xE4\xB8\x80\xE4\xB8\x80";

void makeValidImages() {
  const std::vector<qn::testing::DatWord> words = {
      {"ab", 3, 2.0f},
      {"abc", 9, 4.0f},
      {"\xE4\xB8\x80\xE4\xBA\x8C", 4, 5.0f},              // 一二
      {"\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89", 5, 7.0f},  // 一二三
      {"\xE4\xB8\xAD\xE5\x9B\xBD", 6, 6.0f},              // 中国
      {"\xE4\xB8\xAD\xE5\x9B\xBD\xE4\xBA\xBA", 7, 6.5f},  // 中国人
      {"\xE4\xBA\xBA\xE6\xB0\x91", 8, 3.0f},              // 人民
      {"x", 1, 0.5f},
      {"\xF0\x9F\x98\x80", 2, 1.0f},
      {"bcd", 10, 2.5f},
  };
  const std::vector<qn::testing::DictEntry> entries = {
      {"ab", 1, 2.0f},
      {"\xE4\xB8\xAD\xE5\x9B\xBD", 2, 3.0f},
      {"", 0, 1.0f},
      {"bcd", 4, -1.0f},
  };
  valid.push_back(qn::testing::buildBinaryDict(words, entries));
  valid.push_back(qn::testing::buildBinaryDict({words[0], words[4], words[8]}, {entries[1]}));
}

void putU32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4 && at + i < f.size(); ++i)
    f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> damaged(const uint8_t* data, size_t size) {
  const BinaryDictImage& img = valid[size > 1 ? data[1] % valid.size() : 0];
  std::vector<uint8_t> f = img.bytes;
  for (size_t i = 2; i + 7 <= size; i += 7) {
    const uint8_t op = data[i];
    const uint32_t where = data[i + 1] | data[i + 2] << 8;
    uint32_t value;
    std::memcpy(&value, data + i + 3, 4);
    const uint32_t states = img.state_count == 0 ? 1 : img.state_count;
    switch (op % 8) {
      case 0:
        putU32(f, 8 + 4 * (where % 3), value);
        break;
      case 1:
        putU32(f, 20 + 4 * (where % (img.code_count + 1)), value);
        break;
      case 2:
        putU32(f, img.baseOffset() + 4 * (where % states), value);
        break;
      case 3:
        putU32(f, img.checkOffset() + 4 * (where % states), value);
        break;
      case 4:
        putU32(f, img.valuesOffset() + 8 * (where % states) + 4 * (value & 1), value);
        break;
      case 5:
        putU32(f, where % (f.size() + 1), value);
        break;
      case 6:
        // Small values keep BASE and CHECK pointing inside the arrays.
        putU32(f, (op & 0x10 ? img.checkOffset() : img.baseOffset()) + 4 * (where % states),
               value % (states + 2));
        break;
      default:
        f.resize(where % (f.size() + 1));
        break;
    }
  }
  return f;
}

void ignore(const QnToken*, const char*, size_t, void*) {}

void mustTokenize(QnEngine* e) {
  for (uint32_t mode : {0u, 2u})
    QN_FUZZ_ASSERT(qn_tokenize(e, seed_text, sizeof seed_text - 1, mode, ignore, nullptr) ==
                   QN_STATUS_OK);
}

bool okOrIo(int status) {
  return status == QN_STATUS_OK || status == QN_STATUS_IO_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  counter = new qn::testing::FailingAllocator;
  scope = new qn::testing::ScopedProcessAllocator(*counter);
  path = qn::fuzz::scratchPath("binary.qndict");
  makeValidImages();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return -1;
  std::vector<uint8_t> file;
  if (data[0] % 2 == 0) {
    static const uint8_t dict_magic[8] = {'Q', 'N', 'D', 'I', 'C', 'T', '1', 0};
    file.assign(dict_magic, dict_magic + 8);
    file.insert(file.end(), data + 1, data + size);
  } else {
    file = damaged(data, size);
  }
  qn::fuzz::writeScratch(path, file.data(), file.size());

  // Install road, then a reload on the skip road over the double array.
  {
    const EngineConfig config{path.c_str(), nullptr};
    QnEngine* e = nullptr;
    const int status = qn_engine_new(&config, &e);
    QN_FUZZ_ASSERT(okOrIo(status));
    QN_FUZZ_ASSERT((status == QN_STATUS_OK) == (e != nullptr));
    if (e != nullptr) {
      mustTokenize(e);
      // Insertion walks the double array as far as it leads.
      QN_FUZZ_ASSERT(qn_add_word(e, "abcde", 5, 0, 1.0f, 0) == QN_STATUS_OK);
      QN_FUZZ_ASSERT(okOrIo(qn_reload_user_dict(e, path.c_str())));
      mustTokenize(e);
      qn_engine_free(e);
    }
    QN_FUZZ_ASSERT(counter->liveBlocks() == 0);
  }
  // Skip road as the user dictionary of a new engine.
  {
    const EngineConfig config{nullptr, path.c_str()};
    QnEngine* e = nullptr;
    const int status = qn_engine_new(&config, &e);
    QN_FUZZ_ASSERT(okOrIo(status));
    if (e == nullptr) QN_FUZZ_ASSERT(qn_engine_new(nullptr, &e) == QN_STATUS_OK);
    mustTokenize(e);
    qn_engine_free(e);
    QN_FUZZ_ASSERT(counter->liveBlocks() == 0);
  }
  // Skip road as a system dictionary while the base lexicon is not empty;
  // only the reader can be asked for it.
  {
    QnEngine* e = nullptr;
    QN_FUZZ_ASSERT(qn_engine_new(nullptr, &e) == QN_STATUS_OK);
    qn::ffi::Engine& engine = *qn::ffi::fromHandle(e);
    QN_FUZZ_ASSERT(engine.tokenizer.addBaseWord(qn::asBytes("ab"), 1, 1.0f, 0).has_value());
    const auto r = qn::ffi::loadBinaryDict(engine.tokenizer, engine.next_word_id,
                                           qn::Bytes(file.data(), file.size()), false);
    if (!r) {
      QN_FUZZ_ASSERT(r.error() == qn::Error::Io || r.error() == qn::Error::InvalidUtf8);
    }
    mustTokenize(e);
    qn_engine_free(e);
    QN_FUZZ_ASSERT(counter->liveBlocks() == 0);
  }
  return 0;
}
