#include "quennel_ffi/plugin_host.h"

#include "quennel_ffi/engine.h"

namespace qn::ffi {

// Placeholder until the plugin host lands.
Result<void> PluginProvider::add(Allocator, Bytes, std::span<const types::QnChar>,
                                 lattice::Lattice&) {
  return {};
}

}  // namespace qn::ffi
