/*
 * Appends loaded plugins to an engine's list, which tokenization later walks to put their
 * candidates into the lattice.
 */
#include "quennel_ffi/plugin_host.h"

#include "plugin/loader.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"

namespace qn::ffi {

Result<void> PluginProvider::add(Allocator allocator, Bytes text,
                                 std::span<const types::QnChar> chars, lattice::Lattice& lattice) {
  for (const loader::LoadedPlugin& plugin : engine->plugins) {
    QN_TRY(plugin.addCandidates(allocator, text, chars, lattice));
  }
  return {};
}

}  // namespace qn::ffi

int qn_load_plugin(QnEngine* engine, const char* path, void* config) {
  if (engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (path == nullptr) return QN_STATUS_INVALID_CONFIG;
  // Whatever went wrong, an unopenable library included, is a plugin error.
  auto plugin = qn::loader::load(path, config);
  if (!plugin) return QN_STATUS_PLUGIN_ERROR;
  auto appended = qn::ffi::fromHandle(engine)->plugins.append(*plugin);
  if (!appended) {
    // Engine teardown closes only the plugins in its list, so one that could not be appended has
    // to be closed here.
    plugin->close();
    // Unlike a load failure, this one keeps its cause: OutOfMemory returns 2, not 5.
    return qn::ffi::statusFromError(appended.error());
  }
  return QN_STATUS_OK;
}
