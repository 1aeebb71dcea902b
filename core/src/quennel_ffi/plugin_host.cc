/*
 * Attaches plugins to an engine and asks them for candidates: qn_load_plugin checks its handles
 * and has attachPlugin extend the engine's list, which PluginProvider::add later walks.
 */
#include "quennel_ffi/plugin_host.h"

#include "plugin/loader.h"
#include "quennel.h"
#include "quennel_ffi/engine.h"

namespace qn::ffi {

Result<void> PluginProvider::add(Bytes text, std::span<const types::QnChar> chars,
                                 lattice::Lattice& lattice) {
  for (const loader::LoadedPlugin& plugin : engine->plugins) {
    // When a later plugin fails, nothing here takes back the candidates that earlier ones added to
    // the lattice.
    QN_TRY(plugin.addCandidates(text, chars, lattice));
  }
  return {};
}

Result<void> attachPlugin(Engine& engine, const char* path, void* config) {
  auto plugin = loader::load(path, config);
  if (!plugin) return fail(Error::Plugin);
  auto appended = engine.plugins.append(*plugin);
  if (!appended) {
    // The engine does not hold the plugin until append succeeds, so it must be closed here or it
    // stays loaded with no owner.
    plugin->close();
    return fail(appended.error());
  }
  return {};
}

}  // namespace qn::ffi

int qn_load_plugin(QnEngine* engine, const char* path, void* config) {
  if (engine == nullptr) return QN_STATUS_INVALID_CONFIG;
  if (path == nullptr) return QN_STATUS_INVALID_CONFIG;
  // A null config is not rejected; it reaches the loader as given.
  auto attached = qn::ffi::attachPlugin(*qn::ffi::fromHandle(engine), path, config);
  if (!attached) return qn::ffi::statusFromError(attached.error());
  return QN_STATUS_OK;
}
