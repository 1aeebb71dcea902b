/*
 * Creates and destroys the engine record behind the C handle and turns internal errors into C
 * status codes. The extern entry points check their pointers and convert the handle, while
 * createEngine and destroyEngine work on the record itself. The record and its Tokenizer share one
 * allocator, and teardown reads it back from the Tokenizer to free the record.
 */
#include "quennel_ffi/engine.h"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "quennel_ffi/allocator.h"
#include "quennel_ffi/dict.h"

// Two 8-byte pointers and nothing more: a build with 4-byte pointers stops here.
static_assert(sizeof(EngineConfig) == 16);
static_assert(offsetof(EngineConfig, system_dict_path) == 0);
static_assert(offsetof(EngineConfig, user_dict_path) == 8);

namespace qn::ffi {
namespace {

struct EngineDestroyer {
  void operator()(Engine* engine) const { destroyEngine(engine); }
};

}  // namespace

Result<Engine*> createEngine(Allocator a, const EngineConfig* config) {
  void* memory = a.allocate(sizeof(Engine), alignof(Engine));
  if (memory == nullptr) return fail(Error::OutOfMemory);
  auto tokenizer = tokenizer::Tokenizer::init(a);
  // No Engine has been constructed in the block yet, so only its raw memory goes back.
  if (!tokenizer) {
    a.release(memory, sizeof(Engine), alignof(Engine));
    return fail(Error::OutOfMemory);
  }
  // From here on destroying the engine frees everything the call holds.
  std::unique_ptr<Engine, EngineDestroyer> engine(
      new (memory) Engine{std::move(*tokenizer), List<loader::LoadedPlugin>(a), 1});
  // System before user: installing a binary system dictionary assigns next_word_id outright
  // (largest id 41 gives 42), so ids already spent on user words could be handed out again.
  if (config != nullptr) {
    // Any failure of a dictionary load is an io error, whatever its cause.
    if (config->system_dict_path != nullptr &&
        !loadDictFile(engine->tokenizer, engine->next_word_id, config->system_dict_path, false)) {
      return fail(Error::Io);
    }
    if (config->user_dict_path != nullptr &&
        !loadDictFile(engine->tokenizer, engine->next_word_id, config->user_dict_path, true)) {
      return fail(Error::Io);
    }
  }
  return engine.release();
}

void destroyEngine(Engine* engine) {
  for (loader::LoadedPlugin& plugin : engine->plugins)
    plugin.close();
  engine->plugins.release();
  // Copied out first, because the destructor on the next line ends the life of the Tokenizer that
  // holds it.
  const Allocator a = engine->tokenizer.allocator;
  engine->~Engine();
  a.release(engine, sizeof(Engine), alignof(Engine));
}

int statusFromError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return QN_STATUS_OUT_OF_MEMORY;
    case Error::InvalidUtf8:
      return QN_STATUS_INVALID_UTF8;
    case Error::Plugin:
      return QN_STATUS_PLUGIN_ERROR;
    // Io lands here too; the callers that load dictionaries pick QN_STATUS_IO_ERROR themselves.
    default:
      return QN_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace qn::ffi

int qn_engine_new(const EngineConfig* config, QnEngine** out_engine) {
  if (out_engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  // From here on the slot holds NULL unless the call succeeds.
  *out_engine = nullptr;
  auto engine = qn::ffi::createEngine(qn::ffi::allocator, config);
  // Io (a dictionary) and OutOfMemory (the engine itself) are its only errors.
  if (!engine) {
    return engine.error() == qn::Error::Io ? QN_STATUS_IO_ERROR : QN_STATUS_OUT_OF_MEMORY;
  }
  *out_engine = qn::ffi::toHandle(*engine);
  return QN_STATUS_OK;
}

void qn_engine_free(QnEngine* engine) {
  if (engine == nullptr) return;
  qn::ffi::destroyEngine(qn::ffi::fromHandle(engine));
}

// Returns string literals, which the caller must not free; an unlisted value still gets a message,
// not NULL.
const char* qn_status_message(int status) {
  if (status == QN_STATUS_OK) return "ok";
  if (status == QN_STATUS_INVALID_UTF8) return "invalid utf-8";
  if (status == QN_STATUS_OUT_OF_MEMORY) return "out of memory";
  if (status == QN_STATUS_INVALID_CONFIG) return "invalid config";
  if (status == QN_STATUS_IO_ERROR) return "io error";
  if (status == QN_STATUS_PLUGIN_ERROR) return "plugin error";
  if (status == QN_STATUS_INTERNAL_ERROR) return "internal error";
  return "unknown status";
}
