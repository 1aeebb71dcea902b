#include "plugin/loader.h"

#include <dlfcn.h>

#include <cstddef>
#include <iterator>

#include "base/check.h"

// The records cross the plugin boundary: their layout is part of the plugin
// ABI and must never drift.
static_assert(sizeof(PluginInfo) == 32);
static_assert(offsetof(PluginInfo, abi_version) == 0);
static_assert(offsetof(PluginInfo, reserved1) == 4);
static_assert(offsetof(PluginInfo, provider_version) == 24);
static_assert(offsetof(PluginInfo, reserved2) == 28);

static_assert(sizeof(PluginInput) == 24);
static_assert(offsetof(PluginInput, text) == 0);
static_assert(offsetof(PluginInput, text_len) == 8);
static_assert(offsetof(PluginInput, char_count) == 16);

static_assert(sizeof(PluginCandidate) == 16);
static_assert(offsetof(PluginCandidate, start) == 0);
static_assert(offsetof(PluginCandidate, end) == 4);
static_assert(offsetof(PluginCandidate, score) == 8);
static_assert(offsetof(PluginCandidate, reserved) == 12);
static_assert(offsetof(PluginCandidate, tag) == 14);

namespace qn::loader {
namespace {

constexpr uint32_t supported_abi_version = 1;
constexpr uint32_t supported_provider_version = 1;

// A name that resolves to an address no function can start at is as good as
// absent: calling it could only crash.
void* lookupEntry(const DynamicLibrary& library, const char* name) {
  void* address = library.lookup(name);
  if (address == nullptr || !isFunctionAligned(address)) return nullptr;
  return address;
}

template <class Fn>
Fn asFunction(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) return fail(Error::FileNotFound);
  return DynamicLibrary{handle};
}

void* DynamicLibrary::lookup(const char* name) const {
  return dlsym(handle, name);
}

void DynamicLibrary::close() {
  (void)dlclose(handle);
  handle = nullptr;
}

void LoadedPlugin::close() {
  free_fn(state);
  state = nullptr;
  library.close();
}

Result<LoadedPlugin> load(const char* path, void* config) {
  auto opened = DynamicLibrary::open(path);
  if (!opened) return fail(opened.error());
  DynamicLibrary library = *opened;

  // Looked up in this order, and none after the first that is missing.
  static constexpr const char* names[] = {"qn_plugin_init", "qn_plugin_free", "qn_plugin_get_info",
                                          "qn_plugin_provide_candidates"};
  void* entries[std::size(names)];
  for (size_t i = 0; i < std::size(names); ++i) {
    entries[i] = lookupEntry(library, names[i]);
    if (entries[i] == nullptr) {
      library.close();
      return fail(Error::Plugin);
    }
  }
  const auto init_fn = asFunction<qn_plugin_init_fn>(entries[0]);
  const auto free_fn = asFunction<qn_plugin_free_fn>(entries[1]);
  const auto get_info_fn = asFunction<qn_plugin_get_info_fn>(entries[2]);
  const auto provide_fn = asFunction<qn_plugin_provide_candidates_fn>(entries[3]);

  // A failed init owns nothing the host could release: free is not called.
  void* state = nullptr;
  if (init_fn(config, &state) != 0 || state == nullptr) {
    library.close();
    return fail(Error::Plugin);
  }

  // Zeroed, so that a plugin that writes neither version fails the check.
  PluginInfo info = {};
  if (get_info_fn(state, &info) != 0 || info.abi_version != supported_abi_version ||
      info.provider_version != supported_provider_version) {
    free_fn(state);
    library.close();
    return fail(Error::Plugin);
  }

  return LoadedPlugin{library, state, free_fn, provide_fn};
}

Result<void> LoadedPlugin::addCandidates(Bytes text, std::span<const types::QnChar> chars,
                                         lattice::Lattice& lattice) const {
  // The sink validates spans against `chars`; the lattice must agree with it.
  QN_CHECK(chars.size() == lattice.charCount());
  CandidateSink sink{chars, &lattice, false};
  PluginInput input = {};
  input.text = reinterpret_cast<const char*>(text.data());
  input.text_len = text.size();
  input.char_count = check::narrow<uint32_t>(chars.size());
  const int result = provide_fn(state, &input, onCandidate, &sink);
  if (result != 0 || sink.failed) return fail(Error::Plugin);
  return {};
}

void onCandidate(const PluginCandidate* candidate, void* ctx) {
  if (ctx == nullptr) return;
  auto* sink = static_cast<CandidateSink*>(ctx);
  // Only a faulty plugin passes no candidate; it fails its pass like one
  // that passes a bad span.
  if (candidate == nullptr) {
    sink->failed = true;
    return;
  }
  // One read of the plugin's record: the checks and the edge see one value.
  const PluginCandidate c = *candidate;
  if (c.start >= c.end || c.end > sink->chars.size()) {
    sink->failed = true;
    return;
  }
  const types::QnEdge edge{
      .start = c.start,
      .end = c.end,
      .byte_start = sink->chars[c.start].byte_start,
      .byte_end = sink->chars[c.end - 1].byte_end,
      .word_id = 0,
      .score = c.score,
      .pos_id = 0,
      .source = types::EdgeSource::plugin,
      .tag = c.tag,
  };
  if (!sink->lattice->addEdge(edge)) sink->failed = true;
}

}  // namespace qn::loader
