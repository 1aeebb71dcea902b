#include "quennel_ffi/dict.h"

#include "quennel_ffi/engine.h"

namespace qn::ffi {

// Placeholder until the dictionary readers land.
Result<void> loadDictFile(Engine&, const char*, bool) { return fail(Error::Io); }

}  // namespace qn::ffi
