// The record behind the C engine handle.
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_ENGINE_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_ENGINE_H_

#include <cstdint>

#include "base/alloc.h"
#include "base/error.h"
#include "base/list.h"
#include "plugin/loader.h"
#include "quennel.h"
#include "tokenizer/tokenizer.h"

namespace qn::ffi {

struct Engine {
  tokenizer::Tokenizer tokenizer;
  List<loader::LoadedPlugin> plugins;  // in load order
  uint32_t next_word_id;               // next id for a word added without one
};

inline Engine* fromHandle(QnEngine* h) {
  return reinterpret_cast<Engine*>(h);
}
inline QnEngine* toHandle(Engine* e) {
  return reinterpret_cast<QnEngine*>(e);
}

// Makes an engine that allocates everything through `a` and frees it
// through the same handle, then loads the dictionaries `config` names:
// system, then user (config may be NULL, as may either path). OutOfMemory
// when the engine itself cannot be made; Io when a dictionary cannot be
// loaded, whatever the cause. A failure leaves nothing allocated.
Result<Engine*> createEngine(Allocator a, const EngineConfig* config);

// Closes the plugins in load order, frees the plugin list, destroys the
// Tokenizer (user lexicon, then base lexicon) and frees the record, all
// through the handle the engine was made with.
void destroyEngine(Engine* engine);

// OutOfMemory -> 2, InvalidUtf8 -> 1, Plugin -> 5, anything else -> 255.
int statusFromError(Error e);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_ENGINE_H_
