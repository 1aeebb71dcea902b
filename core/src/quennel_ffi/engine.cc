#include "quennel_ffi/engine.h"

#include <cstddef>
#include <new>
#include <utility>

#include "quennel_ffi/allocator.h"
#include "quennel_ffi/dict.h"

static_assert(sizeof(EngineConfig) == 16);
static_assert(offsetof(EngineConfig, system_dict_path) == 0);
static_assert(offsetof(EngineConfig, user_dict_path) == 8);

namespace qn::ffi {
namespace {

// Closes the plugins in load order, frees the plugin list, destroys the
// Tokenizer (user lexicon, then base lexicon) and frees the record, all
// through the handle the engine was made with.
void destroyEngine(Engine* engine) {
  for (loader::LoadedPlugin& plugin : engine->plugins)
    plugin.close();
  engine->plugins.release();
  const Allocator a = engine->tokenizer.allocator;
  engine->~Engine();
  a.release(engine, sizeof(Engine), alignof(Engine));
}

}  // namespace

int statusFromError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return QN_STATUS_OUT_OF_MEMORY;
    case Error::InvalidUtf8:
      return QN_STATUS_INVALID_UTF8;
    case Error::Plugin:
      return QN_STATUS_PLUGIN_ERROR;
    default:
      return QN_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace qn::ffi

int qn_engine_new(const EngineConfig* config, QnEngine** out_engine) {
  using qn::ffi::Engine;
  if (out_engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  // From here on the slot holds NULL unless the call succeeds.
  *out_engine = nullptr;

  const qn::Allocator a = qn::ffi::allocator;
  void* memory = a.allocate(sizeof(Engine), alignof(Engine));
  if (memory == nullptr) return QN_STATUS_OUT_OF_MEMORY;
  auto tokenizer = qn::tokenizer::Tokenizer::init(a);
  if (!tokenizer) {
    a.release(memory, sizeof(Engine), alignof(Engine));
    return QN_STATUS_OUT_OF_MEMORY;
  }
  Engine* engine =
      new (memory) Engine{std::move(*tokenizer), qn::List<qn::loader::LoadedPlugin>(a), 1};

  if (config != nullptr) {
    // Any failure of a dictionary load is an io error, whatever its cause.
    if (config->system_dict_path != nullptr &&
        !qn::ffi::loadDictFile(*engine, config->system_dict_path, false)) {
      qn::ffi::destroyEngine(engine);
      return QN_STATUS_IO_ERROR;
    }
    if (config->user_dict_path != nullptr &&
        !qn::ffi::loadDictFile(*engine, config->user_dict_path, true)) {
      qn::ffi::destroyEngine(engine);
      return QN_STATUS_IO_ERROR;
    }
  }
  *out_engine = qn::ffi::toHandle(engine);
  return QN_STATUS_OK;
}

void qn_engine_free(QnEngine* engine) {
  if (engine == nullptr) return;
  qn::ffi::destroyEngine(qn::ffi::fromHandle(engine));
}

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
