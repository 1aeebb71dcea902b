// The public header compiles as C++ and keeps C linkage for its functions.
#include "quennel.h"

#include <cstddef>
#include <type_traits>

static_assert(sizeof(QnToken) == 32);
static_assert(offsetof(QnToken, score) == 28);
static_assert(sizeof(EngineConfig) == 2 * sizeof(void*));
static_assert(std::is_same_v<decltype(&qn_tokenize), int (*)(QnEngine*, const char*, size_t,
                                                             uint32_t, TokenCallback, void*)>);

int main() {
  return qn_status_message(QN_STATUS_OK) == nullptr;
}
