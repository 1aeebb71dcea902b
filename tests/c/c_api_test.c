/* Drives libquennel through its public header only, as a C program would. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quennel.h"

/* The record layout is part of the interface (C99 has no _Static_assert). */
typedef char qn_token_is_32_bytes[sizeof(QnToken) == 32 ? 1 : -1];
/* A wrong offset gives the array type a size of -1, so the build stops here rather than a test
   failing at run time. */
typedef char qn_token_score_at_28[offsetof(QnToken, score) == 28 ? 1 : -1];
typedef char qn_token_tag_at_24[offsetof(QnToken, tag) == 24 ? 1 : -1];

static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports them all. The do/while makes
   the macro a single statement, usable under an if without braces. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* count goes on past 64 while the arrays hold only the first 64 entries, so excess tokens show as
   a wrong count and not as a write past the end. Only the batch callback fills indexes. */
struct Collected {
  size_t count;
  QnToken tokens[64];
  uint32_t indexes[64];
};

static void onToken(const QnToken* token, const char* text, size_t text_len, void* user_data) {
  struct Collected* c = (struct Collected*)user_data;
  (void)text;
  (void)text_len;
  if (c->count < 64) c->tokens[c->count] = *token;
  c->count++;
}

static void onBatchToken(uint32_t text_index, const QnToken* token, const char* text,
                         size_t text_len, void* user_data) {
  struct Collected* c = (struct Collected*)user_data;
  (void)text;
  (void)text_len;
  if (c->count < 64) {
    c->tokens[c->count] = *token;
    c->indexes[c->count] = text_index;
  }
  c->count++;
}

int main(void) {
  QnEngine* engine = NULL;
  struct Collected one;
  struct Collected batch;
  const char* text = "ab!\xE4\xB8\x80\xE4\xB8\x80";
  const char* texts[2];
  size_t lens[2];
  size_t i;

  CHECK(strcmp(qn_status_message(QN_STATUS_OK), "ok") == 0);
  CHECK(strcmp(qn_status_message(QN_STATUS_INTERNAL_ERROR), "internal error") == 0);
  /* The next call passes the same null first argument and succeeds, so it is the null output
     pointer that is refused here. */
  CHECK(qn_engine_new(NULL, NULL) == QN_STATUS_INVALID_CONFIG);
  CHECK(qn_engine_new(NULL, &engine) == QN_STATUS_OK);
  CHECK(engine != NULL);
  if (engine == NULL) return 1;

  memset(&one, 0, sizeof one);
  CHECK(qn_tokenize(engine, text, strlen(text), QN_MODE_BEST_PATH, onToken, &one) == QN_STATUS_OK);
  /* "ab" as one term and "!", then the two ideographs one by one. */
  CHECK(one.count == 4);
  CHECK(one.tokens[0].char_start == 0 && one.tokens[0].char_end == 2);
  CHECK(one.tokens[0].source == QN_SOURCE_RULE);
  /* Three ASCII bytes and one three-byte character come before the last token: bytes 3 + 3 = 6 to
     9, characters 3 + 1 = 4 to 5. */
  CHECK(one.tokens[3].byte_start == 6 && one.tokens[3].byte_end == 9);
  CHECK(one.tokens[3].char_start == 4 && one.tokens[3].char_end == 5);
  CHECK(one.tokens[3].source == QN_SOURCE_UNKNOWN);
  /* one is not cleared before the two refused calls, so a token delivered by either would raise
     its count above 4 and break the batch comparison below. */
  CHECK(qn_tokenize(engine, text, strlen(text), 3, onToken, &one) == QN_STATUS_INVALID_CONFIG);
  CHECK(qn_tokenize(engine, "a\xFF", 2, 0, onToken, &one) == QN_STATUS_INVALID_UTF8);

  texts[0] = text;
  lens[0] = strlen(text);
  texts[1] = "xy";
  lens[1] = 2;
  memset(&batch, 0, sizeof batch);
  CHECK(qn_tokenize_batch(engine, texts, lens, 2, QN_MODE_BEST_PATH, 2, onBatchToken, &batch) ==
        QN_STATUS_OK);
  /* "xy" adds one token, at index 4, after those of the first text: results must arrive in text
     order. */
  CHECK(batch.count == one.count + 1);
  for (i = 0; i < one.count && i < batch.count; ++i) {
    CHECK(batch.indexes[i] == 0);
    CHECK(memcmp(&batch.tokens[i], &one.tokens[i], sizeof(QnToken)) == 0);
  }
  CHECK(batch.indexes[one.count] == 1);

  qn_engine_free(engine);
  qn_engine_free(NULL);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
