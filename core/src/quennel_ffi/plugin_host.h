// The candidate provider that asks an engine's plugins for candidates.
// (Interface fixed here; the plugin-host work fills in the rest.)
#ifndef QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_
#define QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_

#include <span>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "lattice/lattice.h"
#include "types.h"

namespace qn::ffi {

struct Engine;

// Asks every plugin of the engine, in load order; the first failure (Plugin)
// ends the pass.
struct PluginProvider {
  const Engine* engine;

  Result<void> add(Allocator allocator, Bytes text, std::span<const types::QnChar> chars,
                   lattice::Lattice& lattice);
};

}  // namespace qn::ffi

#endif  // QUENNEL_CORE_SRC_QUENNEL_FFI_PLUGIN_HOST_H_
