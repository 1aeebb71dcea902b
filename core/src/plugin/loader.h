// Loading candidate-provider plugins and their candidate pass.
// (Interface fixed here; the plugin-host work fills in the rest.)
#ifndef QUENNEL_CORE_SRC_PLUGIN_LOADER_H_
#define QUENNEL_CORE_SRC_PLUGIN_LOADER_H_

#include <span>

#include "base/alloc.h"
#include "base/bytes.h"
#include "base/error.h"
#include "lattice/lattice.h"
#include "quennel.h"
#include "types.h"

namespace qn::loader {

struct DynamicLibrary {
  void* handle;

  static Result<DynamicLibrary> open(const char* path);
  void* lookup(const char* name) const;
  void close();
};

// Plain record: copied into the engine's plugin list and closed explicitly.
struct LoadedPlugin {
  DynamicLibrary library;
  void* state;
  qn_plugin_free_fn free_fn;
  qn_plugin_provide_candidates_fn provide_fn;

  void close();
  Result<void> addCandidates(Allocator allocator, Bytes text, std::span<const types::QnChar> chars,
                             lattice::Lattice& lattice) const;
};

Result<LoadedPlugin> load(const char* path, void* config);

}  // namespace qn::loader

#endif  // QUENNEL_CORE_SRC_PLUGIN_LOADER_H_
