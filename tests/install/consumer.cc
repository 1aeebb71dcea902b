// A C++ consumer of the installed package: creates an engine, tokenizes a
// short text and checks the status texts.
#include <quennel.h>

#include <cstdio>
#include <cstring>

int main() {
  QnEngine* engine = nullptr;
  if (qn_engine_new(nullptr, &engine) != QN_STATUS_OK) return 1;
  int tokens = 0;
  const char text[] = "ab cd";
  int status = qn_tokenize(
      engine, text, std::strlen(text), QN_MODE_BEST_PATH,
      [](const QnToken*, const char*, size_t, void* user) { ++*static_cast<int*>(user); }, &tokens);
  qn_engine_free(engine);
  if (status != QN_STATUS_OK || tokens != 2) return 1;
  if (std::strcmp(qn_status_message(QN_STATUS_OK), "ok") != 0) return 1;
  std::printf("consumer: %d tokens\n", tokens);
  return 0;
}
