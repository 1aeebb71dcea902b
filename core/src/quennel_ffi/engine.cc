#include "quennel_ffi/engine.h"

namespace qn::ffi {

int statusFromError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return QN_STATUS_OUT_OF_MEMORY;
    case Error::InvalidUtf8:
      return QN_STATUS_INVALID_UTF8;
    case Error::Plugin:
      return QN_STATUS_PLUGIN_ERROR;
    default:
      return QN_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace qn::ffi
