#include "plugin/loader.h"

namespace qn::loader {

// Placeholders until the plugin host lands.
Result<DynamicLibrary> DynamicLibrary::open(const char*) { return fail(Error::FileNotFound); }
void* DynamicLibrary::lookup(const char*) const { return nullptr; }
void DynamicLibrary::close() {}
void LoadedPlugin::close() {}
Result<void> LoadedPlugin::addCandidates(Allocator, Bytes, std::span<const types::QnChar>,
                                         lattice::Lattice&) const {
  return {};
}
Result<LoadedPlugin> load(const char*, void*) { return fail(Error::FileNotFound); }

}  // namespace qn::loader
