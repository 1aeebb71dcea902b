// Text dictionary loading on arbitrary file contents, as the system
// dictionary, as the user dictionary and through qn_reload_user_dict.
// Checked for every input:
//  - the status is 0 or 4, and 4 exactly when the reference reading of the
//    file below finds an entry whose word is not well-formed UTF-8;
//  - a loaded engine, a reloaded one and, after a failed qn_engine_new, a
//    new one all still tokenize a fixed text;
//  - nothing stays allocated once the engines are freed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "quennel.h"
#include "support/failing_allocator.h"

namespace {

qn::testing::FailingAllocator* counter = nullptr;
qn::testing::ScopedProcessAllocator* scope = nullptr;  // for the whole run
std::string path;

bool isLineSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether loading the file as a text dictionary must fail: the file is read
// in pieces of at most 4095 bytes that end after a LF, each cut at its first
// NUL and trimmed; the word of a piece that is neither empty nor a comment
// runs to its first space or tab and must be well-formed UTF-8.
bool hasMalformedWord(const uint8_t* p, size_t n) {
  size_t pos = 0;
  while (pos < n) {
    size_t end = pos;
    while (end < n && end - pos < 4095) {
      if (p[end++] == '\n') break;
    }
    size_t len = 0;
    while (pos + len < end && p[pos + len] != 0)
      ++len;
    size_t a = pos, b = pos + len;
    while (a < b && isLineSpace(p[a]))
      ++a;
    while (b > a && isLineSpace(p[b - 1]))
      --b;
    if (a < b && p[a] != '#') {
      size_t w = a;
      while (w < b && p[w] != ' ' && p[w] != '\t')
        ++w;
      if (!qn::fuzz::refDecode(p + a, w - a).wellFormed()) return true;
    }
    pos = end;
  }
  return false;
}

void ignore(const QnToken*, const char*, size_t, void*) {}

void mustTokenize(QnEngine* e) {
  static const char seed_text[] =
      "ab c++\xE4\xB8\xAD\xE5\x9B\xBD\xE3\x80\x82#x 1_0\r\n\xF0\x9F\x8C\x80";
  for (uint32_t mode : {0u, 2u})
    QN_FUZZ_ASSERT(qn_tokenize(e, seed_text, sizeof seed_text - 1, mode, ignore, nullptr) ==
                   QN_STATUS_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  counter = new qn::testing::FailingAllocator;
  scope = new qn::testing::ScopedProcessAllocator(*counter);
  path = qn::fuzz::scratchPath("text.dict");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return -1;
  // A file that begins with the binary magic goes to the binary reader, which
  // the binary dictionary target covers.
  static const uint8_t dict_magic[8] = {'Q', 'N', 'D', 'I', 'C', 'T', '1', 0};
  if (size >= 8 && std::memcmp(data, dict_magic, 8) == 0) return -1;
  qn::fuzz::writeScratch(path, data, size);
  const int want = hasMalformedWord(data, size) ? QN_STATUS_IO_ERROR : QN_STATUS_OK;

  for (int as_user = 0; as_user < 2; ++as_user) {
    const EngineConfig config{as_user ? nullptr : path.c_str(), as_user ? path.c_str() : nullptr};
    QnEngine* e = reinterpret_cast<QnEngine*>(counter);  // any non-NULL value
    const int status = qn_engine_new(&config, &e);
    QN_FUZZ_ASSERT(status == want);
    if (status != QN_STATUS_OK) {
      QN_FUZZ_ASSERT(e == nullptr);
      QN_FUZZ_ASSERT(counter->liveBlocks() == 0);
      QN_FUZZ_ASSERT(qn_engine_new(nullptr, &e) == QN_STATUS_OK);
    }
    mustTokenize(e);
    // Loading the same file again on top of what is there.
    QN_FUZZ_ASSERT(qn_reload_user_dict(e, path.c_str()) == want);
    mustTokenize(e);
    qn_engine_free(e);
    QN_FUZZ_ASSERT(counter->liveBlocks() == 0);
  }
  return 0;
}
