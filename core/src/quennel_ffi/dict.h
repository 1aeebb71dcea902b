// Dictionary loading and user words.
// (Interface fixed here; the dictionaries work fills in the rest.)
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_

#include <cstdint>

#include "base/error.h"

namespace qn::ffi {

struct Engine;

// Loads one dictionary file of either format, chosen by content, into the
// user lexicon (is_user) or the base lexicon.
Result<void> loadDictFile(Engine& engine, const char* path, bool is_user);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_DICT_H_
