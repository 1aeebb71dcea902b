/* Tokenizes a text with libquennel and prints one token per line:
 *
 *   quennel_example [-s SYSTEM_DICT] [-u USER_DICT] [-m MODE] [TEXT]
 *
 * Without TEXT it reads standard input. MODE is 0 (best segmentation, the
 * default), 1 (the same) or 2 (search output). Each line holds the token's
 * text, its byte and character spans, its source, word id and score, separated
 * by tabs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quennel.h"

static const char* sourceName(uint16_t source) {
  switch (source) {
    case QN_SOURCE_BASE_LEXICON:
      return "base";
    case QN_SOURCE_USER_LEXICON:
      return "user";
    case QN_SOURCE_RULE:
      return "rule";
    case QN_SOURCE_UNKNOWN:
      return "unknown";
    case QN_SOURCE_PLUGIN:
      return "plugin";
    default:
      return "?";
  }
}

static void printToken(const QnToken* t, const char* text, size_t text_len, void* user_data) {
  (void)text_len;
  (void)user_data;
  /* Offsets point into the caller's text; the token is not NUL-terminated. */
  printf("%.*s\tbytes %u..%u\tchars %u..%u\t%s\tword %u\tscore %g\n",
         (int)(t->byte_end - t->byte_start), text + t->byte_start, (unsigned)t->byte_start,
         (unsigned)t->byte_end, (unsigned)t->char_start, (unsigned)t->char_end,
         sourceName(t->source), (unsigned)t->word_id, (double)t->score);
}

/* Reads all of stdin into a heap buffer; NULL when memory runs out. */
static char* readAll(FILE* in, size_t* len) {
  size_t cap = 4096;
  size_t n = 0;
  char* buf = malloc(cap);
  if (buf == NULL) return NULL;
  for (;;) {
    size_t got = fread(buf + n, 1, cap - n, in);
    n += got;
    if (n < cap) break;
    {
      char* bigger = realloc(buf, cap * 2);
      if (bigger == NULL) {
        free(buf);
        return NULL;
      }
      buf = bigger;
      cap *= 2;
    }
  }
  *len = n;
  return buf;
}

static int usage(const char* argv0) {
  fprintf(stderr, "usage: %s [-s SYSTEM_DICT] [-u USER_DICT] [-m MODE] [TEXT]\n", argv0);
  return 2;
}

int main(int argc, char** argv) {
  EngineConfig config = {NULL, NULL};
  unsigned long mode = QN_MODE_BEST_PATH;
  const char* text_arg = NULL;
  char* owned = NULL;
  const char* text;
  size_t text_len;
  QnEngine* engine = NULL;
  int status;
  int i;

  for (i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-s") == 0 || strcmp(a, "-u") == 0 || strcmp(a, "-m") == 0) {
      if (i + 1 >= argc) return usage(argv[0]);
      if (a[1] == 's') {
        config.system_dict_path = argv[++i];
      } else if (a[1] == 'u') {
        config.user_dict_path = argv[++i];
      } else {
        char* end;
        mode = strtoul(argv[++i], &end, 10);
        if (*end != '\0') return usage(argv[0]);
      }
    } else if (a[0] == '-' && a[1] != '\0') {
      return usage(argv[0]);
    } else if (text_arg == NULL) {
      text_arg = a;
    } else {
      return usage(argv[0]);
    }
  }

  if (text_arg != NULL) {
    text = text_arg;
    text_len = strlen(text_arg);
  } else {
    owned = readAll(stdin, &text_len);
    if (owned == NULL) {
      fprintf(stderr, "out of memory reading standard input\n");
      return 1;
    }
    text = owned;
  }

  status = qn_engine_new(&config, &engine);
  if (status != QN_STATUS_OK) {
    fprintf(stderr, "qn_engine_new: %s\n", qn_status_message(status));
    free(owned);
    return 1;
  }
  status = qn_tokenize(engine, text, text_len, (uint32_t)mode, printToken, NULL);
  if (status != QN_STATUS_OK) fprintf(stderr, "qn_tokenize: %s\n", qn_status_message(status));
  qn_engine_free(engine);
  free(owned);
  return status == QN_STATUS_OK ? 0 : 1;
}
