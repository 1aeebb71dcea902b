/* A candidate-provider plugin for the tests, driven by a TestPluginConfig.
 *
 * Built several times: once whole, and once for each entry point with
 * TEST_PLUGIN_OMIT_<ENTRY> defined, which leaves that entry out.
 */
#include <pthread.h>
#include <stdlib.h>

#include "quennel.h"
#include "test_plugin.h"

/* Keeps a symbol visible to dlsym even when the library is built with hidden visibility by
   default. */
#define EXPORT __attribute__((visibility("default")))

/* Made anew by each successful init, so provide calls are counted per load even when two loads
   share the library. */
typedef struct State {
  const TestPluginConfig* config; /* NULL when loaded without one */
  unsigned provide_calls;
} State;

static TestPluginLog null_config_log;
/* Where the destructor reports unloading: the log of the last init. */
static TestPluginLog* unload_log;
static int unload_id;
/* What a failing init leaves in the slot: the host must not free it. */
static State dummy_state;

/* May return NULL when a configuration has no log; record and lastCall both accept that. */
static TestPluginLog* logOf(const TestPluginConfig* config) {
  return config != NULL ? config->log : &null_config_log;
}

static void record(const TestPluginConfig* config, TestPluginLog* log, int entry, void* state) {
  if (log == NULL) return;
  /* Past the capacity only the count grows, so a reader can tell that entries were dropped. */
  if (log->count < TEST_PLUGIN_LOG_CAPACITY) {
    TestPluginCall* call = &log->calls[log->count];
    call->entry = entry;
    call->id = config != NULL ? config->id : 0;
    call->state = state;
    call->config = NULL;
    call->thread = pthread_self();
    call->probe = config != NULL && config->probe != NULL ? config->probe(config->probe_arg) : 0;
    call->char_count = 0;
    call->text_len = 0;
  }
  log->count++;
}

static TestPluginCall* lastCall(TestPluginLog* log) {
  /* With 256 slots, count 256 still names the last one, but at 257 the latest call has no slot and
     the caller must not overwrite an older one. */
  if (log == NULL || log->count == 0 || log->count > TEST_PLUGIN_LOG_CAPACITY) return NULL;
  return &log->calls[log->count - 1];
}

EXPORT const TestPluginLog* test_plugin_null_config_log(void) {
  return &null_config_log;
}

__attribute__((destructor)) static void unloaded(void) {
  if (unload_log == NULL) return;
  /* The last init's configuration may be gone by now, so a zeroed one carries just the saved id.
     Its probe is NULL, so no probe runs during unloading. */
  TestPluginConfig config = {0};
  config.id = unload_id;
  record(&config, unload_log, TEST_PLUGIN_UNLOAD, NULL);
  unload_log = NULL;
}

#ifndef TEST_PLUGIN_OMIT_INIT
EXPORT int qn_plugin_init(void* config_ptr, void** out_state) {
  const TestPluginConfig* config = config_ptr;
  TestPluginLog* log = logOf(config);
  /* Set before init can fail, so the unload after a failed init is logged too. When the library is
     loaded twice, the last init decides. */
  unload_log = config != NULL ? config->log : NULL;
  unload_id = config != NULL ? config->id : 0;
  State* state = NULL;
  int result = 0;
  if (config != NULL && config->init_result != 0) {
    dummy_state.config = config;
    *out_state = &dummy_state;
    result = config->init_result;
  } else if (config == NULL || !config->init_leaves_null) {
    state = malloc(sizeof *state);
    if (state == NULL) return 1;
    state->config = config;
    state->provide_calls = 0;
    *out_state = state;
  }
  /* With init_leaves_null nothing was stored, so this logs what the host had put in the slot. */
  record(config, log, TEST_PLUGIN_INIT, *out_state);
  TestPluginCall* call = lastCall(log);
  if (call != NULL) call->config = config_ptr;
  return result;
}
#endif

#ifndef TEST_PLUGIN_OMIT_FREE
EXPORT void qn_plugin_free(void* state_ptr) {
  State* state = state_ptr;
  /* Recorded before the state is freed, because the configuration and log are reached through it. */
  record(state->config, logOf(state->config), TEST_PLUGIN_FREE, state);
  /* The host must never free what a failed init left: logged, not freed. */
  if (state == &dummy_state) return;
  free(state);
}
#endif

#ifndef TEST_PLUGIN_OMIT_GET_INFO
EXPORT int qn_plugin_get_info(void* state_ptr, PluginInfo* info) {
  State* state = state_ptr;
  const TestPluginConfig* config = state->config;
  record(config, logOf(config), TEST_PLUGIN_GET_INFO, state);
  if (config == NULL) {
    info->abi_version = 1;
    info->provider_version = 1;
    return 0;
  }
  /* When skipped, info stays as the host prepared it while the result may still be 0, so the host
     can notice only from the fields. */
  if (!config->info_untouched) {
    info->abi_version = config->abi_version;
    info->provider_version = config->provider_version;
  }
  return config->info_result;
}
#endif

#ifndef TEST_PLUGIN_OMIT_PROVIDE
EXPORT int qn_plugin_provide_candidates(void* state_ptr, const PluginInput* input,
                                        CandidateCallback on_candidate, void* ctx) {
  State* state = state_ptr;
  const TestPluginConfig* config = state->config;
  /* Counted from 1, to match the call and fail_from_call settings. */
  const unsigned call_number = ++state->provide_calls;
  TestPluginLog* log = logOf(config);
  record(config, log, TEST_PLUGIN_PROVIDE, state);
  TestPluginCall* call = lastCall(log);
  if (call != NULL) {
    call->char_count = input->char_count;
    call->text_len = input->text_len;
  }
  int result = 0;
  /* Returns before the closing entry, so a log without a configuration has no PROVIDE_RETURN. */
  if (config == NULL) return result;
  for (size_t i = 0; i < config->candidate_count; ++i) {
    const TestCandidate* c = &config->candidates[i];
    /* A candidate with call 2 is skipped on calls 1 and 3; one with 0 is delivered each time. */
    if (c->call != 0 && c->call != call_number) continue;
    PluginCandidate candidate = {0};
    candidate.start = c->start;
    candidate.end = c->end_from_count ? input->char_count + c->end : c->end;
    candidate.score = c->score;
    candidate.reserved = 0xFFFF; /* the host must not read it */
    candidate.tag = c->tag;
    /* The candidate is local to this iteration, so the host must copy what it needs before the
       callback returns. */
    on_candidate(c->null_candidate ? NULL : &candidate, c->null_ctx ? NULL : ctx);
  }
  /* With fail_from_call 3, calls 1 and 2 return 0 and later ones provide_result. */
  if (config->fail_from_call == 0 || call_number >= config->fail_from_call) {
    result = config->provide_result;
  }
  record(config, log, TEST_PLUGIN_PROVIDE_RETURN, state);
  return result;
}
#endif
