// C++ helpers for tests that load the test plugins (test_plugin.c).
#ifndef QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_FIXTURE_H_
#define QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_FIXTURE_H_

#include <dlfcn.h>

#include <string>
#include <vector>

#include "plugins/test_plugin.h"

namespace qn::testing {

// Absolute path of a test plugin built next to the tests, e.g. "test_plugin".
inline std::string pluginPath(const char* name) {
  return std::string(QUENNEL_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// Whether the library at `path` is mapped into the process right now; asks
// without loading it and without keeping it open.
inline bool isLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A configuration whose plugin loads and proposes nothing.
inline TestPluginConfig workingConfig(TestPluginLog* log, int id = 1) {
  TestPluginConfig config{};
  config.id = id;
  config.log = log;
  config.abi_version = 1;
  config.provider_version = 1;
  return config;
}

// A candidate over [start, end) that the plugin delivers on every call.
inline TestCandidate span(uint32_t start, uint32_t end, float score = 1.0f, uint16_t tag = 0) {
  TestCandidate c{};
  c.start = start;
  c.end = end;
  c.score = score;
  c.tag = tag;
  return c;
}

// A candidate from start to the segment's character count plus `beyond`.
inline TestCandidate toEnd(uint32_t start, uint32_t beyond = 0, float score = 1.0f,
                           uint16_t tag = 0) {
  TestCandidate c = span(start, beyond, score, tag);
  c.end_from_count = 1;
  return c;
}

// `c`, delivered only on the n-th provide call of a state (1-based).
inline TestCandidate onCall(TestCandidate c, unsigned n) {
  c.call = n;
  return c;
}

// The entries of a log, in call order.
inline std::vector<int> entries(const TestPluginLog& log) {
  std::vector<int> out;
  for (size_t i = 0; i < log.count && i < TEST_PLUGIN_LOG_CAPACITY; ++i) {
    out.push_back(log.calls[i].entry);
  }
  return out;
}

// The calls of one entry, in call order.
inline std::vector<TestPluginCall> callsOf(const TestPluginLog& log, int entry) {
  std::vector<TestPluginCall> out;
  for (size_t i = 0; i < log.count && i < TEST_PLUGIN_LOG_CAPACITY; ++i) {
    if (log.calls[i].entry == entry) out.push_back(log.calls[i]);
  }
  return out;
}

}  // namespace qn::testing

#endif  // QUENNEL_TESTS_PLUGINS_TEST_PLUGIN_FIXTURE_H_
