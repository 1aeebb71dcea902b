// The candidate provider that asks an engine's plugins for candidates, and the
// export that attaches a plugin to an engine (qn_load_plugin, in quennel.h).
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_

#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "lattice/lattice.h"
#include "types.h"

namespace qn::ffi {

struct Engine;

// Asks every plugin of the engine, in load order; the first failure (Plugin)
// ends the pass and the plugins after it are not asked for this text.
struct PluginProvider {
  const Engine* engine;

  Result<void> add(Bytes text, std::span<const types::QnChar> chars, lattice::Lattice& lattice);
};

// Loads the plugin at `path` with `config` (loader::load) and appends it to
// the engine's plugins. Plugin for any failure of the load, an unopenable
// library included; OutOfMemory when the list cannot grow, after the plugin
// has been closed again. On failure the engine is as before.
Result<void> attachPlugin(Engine& engine, const char* path, void* config);

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_
