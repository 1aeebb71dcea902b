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
#define QN_STATUS_INVALID_UTF8 1     /* a text or a word is not well-formed UTF-8 */
#define QN_STATUS_OUT_OF_MEMORY 2    /* an allocation failed */
#define QN_STATUS_INVALID_CONFIG 3   /* a required pointer is NULL, or a bad mode */
#define QN_STATUS_IO_ERROR 4         /* a dictionary file could not be loaded */
#define QN_STATUS_PLUGIN_ERROR 5     /* a plugin failed to load or to propose */
#define QN_STATUS_INTERNAL_ERROR 255 /* anything else, e.g. no worker thread */

/* Tokenize modes. 0 and 1 give the best segmentation without space-only
 * tokens; 2 gives search output: every candidate but the one-character
 * fallbacks, overlapping, plus the bigrams and trigrams of longer ones. */
#define QN_MODE_BEST_PATH 0
#define QN_MODE_BEST_PATH_ALT 1
#define QN_MODE_SEARCH 2

/* Token sources (QnToken.source). */
#define QN_SOURCE_BASE_LEXICON 1
#define QN_SOURCE_USER_LEXICON 2
#define QN_SOURCE_RULE 4    /* ASCII term run, or a search n-gram */
#define QN_SOURCE_UNKNOWN 5 /* one-character fallback */
#define QN_SOURCE_PLUGIN 6

typedef struct QnEngine QnEngine;

/* Read only during qn_engine_new; nothing else of it is read. */
typedef struct EngineConfig {
  const char* system_dict_path; /* NULL for none */
  const char* user_dict_path;   /* NULL for none */
} EngineConfig;

/* One token, 32 bytes: offsets into the whole text given to the call, ends
 * exclusive; char offsets count code points. */
typedef struct QnToken {
  uint32_t byte_start;
  uint32_t byte_end;
  uint32_t char_start;
  uint32_t char_end;
  uint32_t word_id; /* 0 when the token is not a lexicon word */
  uint16_t pos_id;  /* 0 when none */
  uint16_t source;  /* QN_SOURCE_* */
  uint16_t tag;     /* a plugin candidate's tag, else 0 */
  uint16_t padding; /* not a field */
  float score;
} QnToken;

/* Called once per token, on the calling thread, before the call returns.
 * `text` and `text_len` are exactly what was given to the call; `token` is
 * overwritten after the callback returns. */
typedef void (*TokenCallback)(const QnToken* token, const char* text, size_t text_len,
                              void* user_data);
/* As TokenCallback, for text number `text_index` of a batch. */
typedef void (*BatchCallback)(uint32_t text_index, const QnToken* token, const char* text,
                              size_t text_len, void* user_data);

/* Creates an engine and loads the dictionaries that `config` names (system,
 * then user); `config` may be NULL.
 * @return 0 and the handle in *out_engine; 3 when out_engine is NULL; 2 when
 *   memory runs out; 4 when a dictionary cannot be loaded. On every failure
 *   *out_engine holds NULL (when out_engine is not NULL). */
QN_EXPORT int qn_engine_new(const EngineConfig* config, QnEngine** out_engine);

/* Closes the engine's plugins in load order and frees everything it holds.
 * NULL is ignored. Must not overlap any other call on the engine. */
QN_EXPORT void qn_engine_free(QnEngine* engine);

/* The static text of a status code: "ok", "invalid utf-8", "out of memory",
 * "invalid config", "io error", "plugin error", "internal error", and
 * "unknown status" for any other code. Never free it. */
QN_EXPORT const char* qn_status_message(int status);

/* Tokenizes one text and hands each token to `callback`. The text is cut
 * into sentence segments (after LF, CR, ! ; ? and their full-width forms,
 * U+3002, or every 512 code points); the tokens of each segment are delivered
 * as soon as it is done, so memory stays bounded by one segment. A call uses
 * up to about 20 KiB of the calling thread's stack.
 * @return 0; 3 when engine, text or callback is NULL, the mode is not 0, 1 or
 *   2, or text_len is 2^32 or more; 1 for malformed UTF-8, 2 when memory runs
 *   out, 5 when a plugin fails, 255 otherwise. On a failure the tokens of
 *   every earlier segment have been delivered and none of the failing one. */
QN_EXPORT int qn_tokenize(QnEngine* engine, const char* text, size_t text_len, uint32_t mode,
                          TokenCallback callback, void* user_data);

/* Tokenizes `count` texts (texts[i], text_lens[i] bytes) on up to
 * `max_threads` worker threads (0: one per logical processor; always one, the
 * calling thread, while the engine has a plugin). Once every worker has
 * finished, the tokens are handed to `callback` on the calling thread, text by
 * text in index order.
 * @return 0; 3 when engine, texts, text_lens or callback is NULL, or (for a
 *   non-zero count) the mode is bad or count exceeds 2^32; 2 when memory for
 *   the call runs out; 255 when a worker thread cannot be started (no callback
 *   then). Otherwise the status of the first failed text, in index order (3
 *   for a NULL text, else as qn_tokenize), after every token of the texts
 *   before it and none of it or of any later text. */
QN_EXPORT int qn_tokenize_batch(QnEngine* engine, const char* const* texts, const size_t* text_lens,
                                size_t count, uint32_t mode, uint32_t max_threads,
                                BatchCallback callback, void* user_data);

/* Adds one word (word_len bytes of UTF-8 at `word`) to the user lexicon, or
 * replaces the id, score and part-of-speech id of a word already there.
 * word_id 0 takes the engine's next free id (ids count up from 1 and wrap
 * past 0xFFFFFFFF to 1); any other id is stored as it is.
 * @return 0; 3 when engine or word is NULL; 1 when the word is not
 *   well-formed UTF-8; 2 when memory runs out. Must not overlap any other
 *   call on the engine. */
QN_EXPORT int qn_add_word(QnEngine* engine, const char* word, size_t word_len, uint32_t word_id,
                          float score, uint16_t pos_id);

/* Loads a text or binary dictionary file (told apart by content) into the
 * user lexicon, adding to what it holds; every entry takes the next free id.
 * A binary file contributes its entry list.
 * @return 0; 3 when engine or path is NULL; 4 when the file cannot be loaded,
 *   whatever the reason. The entries read before a failure stay. Must not
 *   overlap any other call on the engine. */
QN_EXPORT int qn_reload_user_dict(QnEngine* engine, const char* path);

/* Loads the candidate-provider plugin at `path` (passed to dlopen as it is)
 * and attaches it to the engine; `config` (may be NULL) goes unchanged to the
 * plugin's qn_plugin_init. From then on every tokenize call asks the engine's
 * plugins for candidates, in load order; they are closed with the engine.
 * @return 0; 3 when engine or path is NULL; 5 when the library cannot be
 *   opened, lacks an entry point, or its init, get-info or version check
 *   fails; 2 when memory runs out. On failure the engine is as before. */
QN_EXPORT int qn_load_plugin(QnEngine* engine, const char* path, void* config);

/* ---- Plugin interface ----
 *
 * A plugin is a shared library that proposes extra token candidates. It
 * exports four C functions under exactly these names (with default
 * visibility), whose types are the typedefs below:
 *
 *   int  qn_plugin_init(void* config, void** out_state);
 *   void qn_plugin_free(void* state);
 *   int  qn_plugin_get_info(void* state, PluginInfo* info);
 *   int  qn_plugin_provide_candidates(void* state, const PluginInput* input,
 *                                     CandidateCallback on_candidate,
 *                                     void* ctx);
 *
 * Every int result is 0 for success. The library looks the four up in this
 * order and refuses a library that lacks any of them without calling it.
 *
 * Lifecycle and ownership
 *  - qn_plugin_init gets the `config` given to qn_load_plugin (possibly NULL)
 *    and a slot that holds NULL. It succeeds by returning 0 and storing a
 *    non-NULL state. The state is the plugin's: the library never reads it,
 *    only hands it back. After a failed init (non-zero, or the slot left
 *    NULL) qn_plugin_free is not called, so init must release what it made.
 *  - qn_plugin_get_info gets a PluginInfo whose 32 bytes are all zero and
 *    must set abi_version and provider_version to 1 and return 0.
 *  - qn_plugin_free is called exactly once for every state a successful init
 *    produced: when the get-info call or the version check fails, or when the
 *    engine is freed (plugins in load order, before the engine's lexicons
 *    are destroyed). The library is closed after it returns, and the state is
 *    never used again.
 *
 * Threads
 *  - init and get_info run on the thread that calls qn_load_plugin, and so
 *    does free when loading fails; otherwise free runs on the thread that
 *    calls qn_engine_free.
 *  - provide_candidates runs on the thread that tokenizes, once per sentence
 *    segment of every tokenize call. qn_tokenize_batch runs it on its calling
 *    thread. Two threads tokenizing with one engine at once call it
 *    concurrently with the same state; the library takes no lock.
 *
 * Candidates
 *  - During provide_candidates the plugin may call on_candidate(candidate,
 *    ctx) any number of times, one call at a time, passing back the `ctx` it
 *    was given; every call must happen before provide_candidates returns.
 *    The input, ctx and the library's callback are dead once it has
 *    returned, and the library reads a candidate only during its callback.
 *  - A candidate is valid when start < end <= input->char_count; spans count
 *    code points of the segment. A valid candidate becomes a token candidate
 *    with the candidate's score and tag, word id 0, part-of-speech id 0 and
 *    source QN_SOURCE_PLUGIN, and competes with the lexicon words.
 *  - A non-zero result, an invalid candidate or a NULL candidate pointer
 *    fails the segment: the tokenize call returns 5 (plugin error), no token
 *    of that segment is delivered and the plugins after this one are not
 *    asked for it. Tokens of earlier segments have already been delivered.
 */

/* Filled by qn_plugin_get_info; 32 bytes. */
typedef struct PluginInfo {
  uint32_t abi_version;      /* must be 1 */
  uint8_t reserved1[20];     /* not read */
  uint32_t provider_version; /* must be 1 */
  uint8_t reserved2[4];      /* not read */
} PluginInfo;

/* One segment offered to qn_plugin_provide_candidates; 24 bytes on 64-bit
 * targets. Valid only during that call. */
typedef struct PluginInput {
  const char* text;    /* the segment's UTF-8 bytes, not NUL-terminated */
  size_t text_len;     /* its length in bytes */
  uint32_t char_count; /* code points in the segment; candidate spans index these */
  uint32_t padding;    /* not to be read */
} PluginInput;

/* One candidate, built by the plugin; 16 bytes. */
typedef struct PluginCandidate {
  uint32_t start;    /* first code point of the candidate in the segment */
  uint32_t end;      /* one past its last; start < end <= char_count */
  float score;       /* higher is better; passed through unchanged */
  uint16_t reserved; /* not read */
  uint16_t tag;      /* the plugin's own value, passed through to the token */
} PluginCandidate;

/* The library's callback, passed to qn_plugin_provide_candidates. */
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
