/* libquennel: a tokenizer for text written without spaces between words.
 *
 * Conventions
 *  - An engine is an opaque handle (QnEngine *) made by qn_engine_new and
 *    destroyed by qn_engine_free.
 *  - Text is a pointer and a byte length: UTF-8, no terminator needed or read.
 *    Paths are NUL-terminated.
 *  - Every function but qn_engine_free and qn_status_message returns a status
 *    code (QN_STATUS_*); qn_status_message gives its static text.
 *  - The caller owns texts, paths and configuration records and keeps them
 *    valid for the duration of the call. A QnToken handed to a callback lives
 *    only during that callback; copy it to keep it.
 *  - Tokenize calls only read an engine: several threads may tokenize with one
 *    engine at once while it has no plugin. Calls that change an engine
 *    (qn_add_word, qn_reload_user_dict, qn_load_plugin, qn_engine_free) must
 *    not overlap any other call on that engine.
 */
#ifndef QUENNEL_H_
#define QUENNEL_H_

/* The library's version; CMake reads it from here. */
#define QUENNEL_VERSION_MAJOR 0
#define QUENNEL_VERSION_MINOR 1
#define QUENNEL_VERSION_PATCH 0

#include <stddef.h> /* size_t */
#include <stdint.h> /* uint32_t, uint16_t */

#if defined(__GNUC__)
#define QN_EXPORT __attribute__((visibility("default")))
#else
#define QN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. These numbers never change. */
#define QN_STATUS_OK 0
#define QN_STATUS_INVALID_UTF8 1
#define QN_STATUS_OUT_OF_MEMORY 2
#define QN_STATUS_INVALID_CONFIG 3
#define QN_STATUS_IO_ERROR 4
#define QN_STATUS_PLUGIN_ERROR 5
#define QN_STATUS_INTERNAL_ERROR 255

/* Tokenize modes. */
#define QN_MODE_BEST_PATH 0
#define QN_MODE_BEST_PATH_ALT 1
#define QN_MODE_SEARCH 2

/* Token sources (QnToken.source). */
#define QN_SOURCE_BASE_LEXICON 1
#define QN_SOURCE_USER_LEXICON 2
#define QN_SOURCE_RULE 4
#define QN_SOURCE_UNKNOWN 5
#define QN_SOURCE_PLUGIN 6

typedef struct QnEngine QnEngine;

typedef struct EngineConfig {
  const char* system_dict_path; /* NULL for none */
  const char* user_dict_path;   /* NULL for none */
} EngineConfig;

/* One token; offsets into the whole text given to the call, ends exclusive. */
typedef struct QnToken {
  uint32_t byte_start;
  uint32_t byte_end;
  uint32_t char_start;
  uint32_t char_end;
  uint32_t word_id; /* 0 when the token is not a lexicon word */
  uint16_t pos_id;
  uint16_t source; /* QN_SOURCE_* */
  uint16_t tag;    /* a plugin candidate's tag, else 0 */
  uint16_t padding;
  float score;
} QnToken;

typedef void (*TokenCallback)(const QnToken* token, const char* text, size_t text_len,
                              void* user_data);
typedef void (*BatchCallback)(uint32_t text_index, const QnToken* token, const char* text,
                              size_t text_len, void* user_data);

QN_EXPORT int qn_engine_new(const EngineConfig* config, QnEngine** out_engine);
QN_EXPORT void qn_engine_free(QnEngine* engine);
QN_EXPORT const char* qn_status_message(int status);

QN_EXPORT int qn_tokenize(QnEngine* engine, const char* text, size_t text_len, uint32_t mode,
                          TokenCallback callback, void* user_data);
QN_EXPORT int qn_tokenize_batch(QnEngine* engine, const char* const* texts,
                                const size_t* text_lens, size_t count, uint32_t mode,
                                uint32_t max_threads, BatchCallback callback, void* user_data);

QN_EXPORT int qn_add_word(QnEngine* engine, const char* word, size_t word_len, uint32_t word_id,
                          float score, uint16_t pos_id);
QN_EXPORT int qn_reload_user_dict(QnEngine* engine, const char* path);

QN_EXPORT int qn_load_plugin(QnEngine* engine, const char* path, void* config);

/* ---- Plugin interface ---- */

typedef struct PluginInfo {
  uint32_t abi_version; /* must be 1 */
  uint8_t reserved1[20];
  uint32_t provider_version; /* must be 1 */
  uint8_t reserved2[4];
} PluginInfo;

typedef struct PluginInput {
  const char* text; /* the segment's bytes, not NUL-terminated */
  size_t text_len;
  uint32_t char_count; /* code points in the segment; candidate spans index these */
  uint32_t padding;
} PluginInput;

typedef struct PluginCandidate {
  uint32_t start; /* start < end <= char_count */
  uint32_t end;
  float score;
  uint16_t reserved;
  uint16_t tag;
} PluginCandidate;

typedef void (*CandidateCallback)(const PluginCandidate* candidate, void* ctx);

typedef int (*qn_plugin_init_fn)(void* config, void** out_state);
typedef void (*qn_plugin_free_fn)(void* state);
typedef int (*qn_plugin_get_info_fn)(void* state, PluginInfo* info);
typedef int (*qn_plugin_provide_candidates_fn)(void* state, const PluginInput* input,
                                               CandidateCallback on_candidate, void* ctx);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUENNEL_H_ */
