// Candidate-provider plugins: loading a shared library, resolving and checking
// its four entry points, closing it, and one plugin's candidate pass.
//
// Lifecycle of a plugin, and what each failure undoes:
//   1. opened:      dlopen succeeded. A missing (or misaligned) entry point or
//                   a failed init closes the library; free is not called.
//   2. initialised: init returned 0 and a state. A failed get_info call or a
//                   version other than 1 calls free(state), then closes.
//   3. loaded:      the LoadedPlugin is returned to the caller, who attaches
//                   it to an engine or closes it again.
// The host keeps no state of its own between candidate passes; whatever a
// plugin remembers lives behind its state pointer.
//
// Threads: load runs init and get_info on the calling thread; close runs free
// on the calling thread; addCandidates calls provide on the calling thread,
// and the plugin calls onCandidate synchronously inside it. Nothing here
// takes a lock.
#ifndef QUENNEL_CORE_SRC_PLUGIN_LOADER_H_
#define QUENNEL_CORE_SRC_PLUGIN_LOADER_H_

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "lattice/lattice.h"
#include "quennel.h"
#include "types.h"

namespace qn::loader {

// The alignment every function entry has on the target processor. An entry
// point that resolves to an address off this grid cannot be code, so the
// loader treats it as missing.
#if defined(__aarch64__) || defined(__powerpc__) || defined(__powerpc64__) || \
    defined(__loongarch__) || defined(__mips__) || defined(__sparc__)
inline constexpr uintptr_t function_alignment = 4;
#elif defined(__riscv) && !defined(__riscv_compressed)
inline constexpr uintptr_t function_alignment = 4;
#elif defined(__riscv) || defined(__s390x__)
inline constexpr uintptr_t function_alignment = 2;
#else
// x86 and x86-64 place code at any byte; 32-bit Arm marks Thumb entries in
// bit 0, so any address can be a valid entry there too.
inline constexpr uintptr_t function_alignment = 1;
#endif

inline bool isFunctionAligned(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % function_alignment == 0;
}

// One opened shared library; `handle` is never NULL once open.
struct DynamicLibrary {
  void* handle;

  // dlopen(path, RTLD_LAZY); FileNotFound when it returns NULL.
  static Result<DynamicLibrary> open(const char* path);
  // dlsym; NULL when the name is not found.
  void* lookup(const char* name) const;
  // dlclose. A failure has nowhere to go and is ignored.
  void close();
};

// One plugin attached to an engine. A plain record: copied into the engine's
// plugin list and closed explicitly, exactly once.
struct LoadedPlugin {
  DynamicLibrary library;
  void* state;  // from qn_plugin_init; never NULL; the plugin's own
  qn_plugin_free_fn free_fn;
  qn_plugin_provide_candidates_fn provide_fn;

  // free(state), then closes the library.
  void close();
  // Asks the plugin for candidates on one text whose characters are `chars`
  // and adds each valid one to `lattice` as a plugin edge. Fails with Plugin
  // when the plugin returns non-zero or any candidate was rejected or could
  // not be added; both are decided only after the plugin has returned.
  Result<void> addCandidates(Bytes text, std::span<const types::QnChar> chars,
                             lattice::Lattice& lattice) const;
};

// The context of one call of a provide-candidates entry: it lives in
// addCandidates's frame and is handed to the plugin as `ctx`. Edges are
// allocated by the lattice, through the tokenize call's allocator.
struct CandidateSink {
  std::span<const types::QnChar> chars;
  lattice::Lattice* lattice;
  bool failed;  // a candidate was rejected or could not be added
};

// The host's CandidateCallback. A NULL ctx is ignored; any other ctx is taken
// as the CandidateSink of the running call. A NULL candidate, or one whose
// span is not start < end <= number of characters, marks the sink failed and
// is dropped; later candidates are still added.
void onCandidate(const PluginCandidate* candidate, void* ctx);

// Opens the library at `path`, resolves qn_plugin_init, qn_plugin_free,
// qn_plugin_get_info and qn_plugin_provide_candidates in that order, calls
// init(config) and get_info, and checks both versions. FileNotFound when the
// library cannot be opened, Plugin for every other failure; a failure leaves
// nothing open and no plugin state alive.
Result<LoadedPlugin> load(const char* path, void* config);

}  // namespace qn::loader

#endif  // QUENNEL_CORE_SRC_PLUGIN_LOADER_H_
