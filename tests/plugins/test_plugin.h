/* The configuration record and call log of the test plugin (test_plugin.c).
 *
 * The test passes a TestPluginConfig as the plugin's configuration pointer;
 * the plugin reads its behaviour from it and appends one TestPluginCall to
 * config->log for every entry it runs, and one for its own unloading. With a
 * NULL configuration the plugin loads, proposes nothing and logs into a log of
 * its own, which test_plugin_null_config_log() returns.
 */
#ifndef QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_H_
#define QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum TestPluginEntry {
  TEST_PLUGIN_INIT = 1,
  TEST_PLUGIN_GET_INFO,
  TEST_PLUGIN_PROVIDE,
  TEST_PLUGIN_FREE,
  TEST_PLUGIN_UNLOAD,         /* the library's destructor ran: it was unmapped */
  TEST_PLUGIN_PROVIDE_RETURN, /* provide is about to return (with a configuration only) */
};

typedef struct TestPluginCall {
  int entry;    /* a TestPluginEntry */
  int id;       /* TestPluginConfig.id of the plugin that ran */
  void* state;  /* the state the entry was given or, for init, produced */
  void* config; /* init: the configuration pointer it received */
  pthread_t thread;
  long probe;          /* TestPluginConfig.probe at the time of the call, else 0 */
  uint32_t char_count; /* provide: PluginInput.char_count */
  size_t text_len;     /* provide: PluginInput.text_len */
} TestPluginCall;

#define TEST_PLUGIN_LOG_CAPACITY 256

typedef struct TestPluginLog {
  TestPluginCall calls[TEST_PLUGIN_LOG_CAPACITY];
  size_t count; /* every call, also those past the capacity */
} TestPluginLog;

typedef struct TestCandidate {
  uint32_t start;
  uint32_t end; /* with end_from_count: added to PluginInput.char_count */
  int end_from_count;
  float score;
  uint16_t tag;
  unsigned call;      /* deliver only on this provide call (1-based); 0: on every call */
  int null_ctx;       /* hand it back with a NULL ctx */
  int null_candidate; /* call back with a NULL candidate pointer instead */
} TestCandidate;

typedef struct TestPluginConfig {
  int id;
  TestPluginLog* log;
  long (*probe)(void* arg); /* sampled into every log entry when set */
  void* probe_arg;

  int init_result;      /* non-zero: init fails (and stores a dummy state) */
  int init_leaves_null; /* init returns 0 without storing a state */
  int info_result;      /* returned by get_info */
  int info_untouched;   /* get_info writes nothing */
  uint32_t abi_version; /* written by get_info */
  uint32_t provider_version;

  const TestCandidate* candidates; /* delivered in order by every provide call */
  size_t candidate_count;
  int provide_result;      /* returned by provide ... */
  unsigned fail_from_call; /* ... from this call on (1-based); 0: on every call */
} TestPluginConfig;

/* Exported by the plugin besides the four entry points. */
typedef const TestPluginLog* (*TestPluginNullConfigLogFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_H_ */
