// Two full discoveries at once on one back end, as the lines of a command
// file run, without -p: the environment must be read only where nothing can
// write it at the same time. Every session creation writes the sign-in
// variables; a read of the environment on another thread at that moment
// (libcurl looking up http_proxy on the transport's I/O thread, say) is a
// race glibc does not make safe.
//
// This program replaces the process's getenv and setenv family with wrappers
// that read or write one shared word besides doing their work, so that under
// ThreadSanitizer an unordered read and write of the environment shows as a
// data race on that word. Without ThreadSanitizer the wrappers still note
// which threads read the proxy variables: only the discovery threads may.
#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "discovery_test_support.h"
#include "run_settings/run_settings.h"

#ifndef _WIN32
namespace {

// Written by every change of the environment, read by every lookup; plain
// on purpose: ThreadSanitizer sees only ordinary memory accesses.
int environmentWord = 0;

constexpr std::array<std::string_view, 8> kProxyVariables = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Threads that read a proxy variable while watching is on; relaxed atomics,
// which ThreadSanitizer does not count as ordering the threads.
std::atomic<bool> watching{false};
std::array<std::atomic<pthread_t>, 4096> proxyReaders;
std::atomic<size_t> proxyReads{0};

void NoteRead(const char* name) {
  [[maybe_unused]] volatile int seen = environmentWord;
  if (!watching.load(std::memory_order_relaxed)) return;
  for (std::string_view proxy : kProxyVariables) {
    if (proxy != name) continue;
    const size_t slot = proxyReads.fetch_add(1, std::memory_order_relaxed);
    if (slot < proxyReaders.size()) proxyReaders[slot].store(pthread_self(), std::memory_order_relaxed);
  }
}

void NoteWrite() { ++environmentWord; }

// Set by this program's own start-up, which runs after every shared
// library's: libraries read the environment in their constructors, before
// the sanitizer runtime can see an instrumented call. Until then the wrappers
// only do their work.
bool started = false;
const bool kStarted = (started = true);

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Not instrumented at all: ThreadSanitizer's entry hook would run before its
// runtime has started.
#if defined(__clang__)
#define AZD_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#else
#define AZD_UNINSTRUMENTED __attribute__((no_sanitize_thread))
#endif

extern "C" {

// The lookups scan environ as glibc's own getenv does, rather than calling
// it through dlsym: libraries read the environment while the sanitizer
// runtime is still starting, before dlsym may be called.
AZD_UNINSTRUMENTED char* getenv(const char* name) noexcept {
  if (started) NoteRead(name);
  const size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  }
  return nullptr;
}

AZD_UNINSTRUMENTED char* secure_getenv(const char* name) noexcept { return getenv(name); }

AZD_UNINSTRUMENTED int setenv(const char* name, const char* value, int overwrite) noexcept {
  static const auto next = Next<int (*)(const char*, const char*, int)>("setenv");
  if (started) NoteWrite();
  return next(name, value, overwrite);
}

AZD_UNINSTRUMENTED int unsetenv(const char* name) noexcept {
  static const auto next = Next<int (*)(const char*)>("unsetenv");
  if (started) NoteWrite();
  return next(name);
}

AZD_UNINSTRUMENTED int putenv(char* text) noexcept {
  static const auto next = Next<int (*)(char*)>("putenv");
  if (started) NoteWrite();
  return next(text);
}

}  // extern "C"
#endif  // !_WIN32

namespace azd {
namespace {

using test_support::SimulatedAzure;

TEST(EnvironmentRace, TwoDiscoveriesAtOnceReadTheEnvironmentOnlyUnderTheLock) {
#ifdef _WIN32
  GTEST_SKIP() << "the check replaces the C library's getenv and setenv in the process (dlsym's RTLD_NEXT); "
                  "a Windows program, linked statically, has no such seam";
#else
  ASSERT_FALSE(cliProxyConfiguration) << "this test runs without -p";
  arm::testing::EnvironmentGuard env;
  for (std::string_view name : kProxyVariables) env.Unset(std::string(name));
  sim::Scenario scenario = sim::Generate(3, 4);
  scenario.pageSizes.virtualMachines = 2;
  SimulatedAzure azure(scenario);
  auto discovery = azure.Discovery("race");
  const size_t machines = azure.VmIds().size();

  // Several rounds: each lets one session's creation meet the other's
  // requests at a different moment.
  watching = true;
  for (int round = 0; round < 4; ++round) {
    std::array<ScanResult, 2> results;
    std::array<std::atomic<pthread_t>, 2> ids;
    {
      std::jthread first([&] {
        ids[0] = pthread_self();
        results[0] = discovery->Scan("race");
      });
      std::jthread second([&] {
        ids[1] = pthread_self();
        results[1] = discovery->Scan("race");
      });
    }
    for (const auto& result : results) {
      ASSERT_TRUE(result.error.ok()) << result.error.error().message;
      EXPECT_EQ(result.instances.size(), machines);
    }
    // pthread_t values are reused once a thread is joined: check this
    // round's readers against this round's threads, then start afresh.
    const size_t reads = std::min(proxyReads.exchange(0), proxyReaders.size());
    size_t elsewhere = 0;
    for (size_t i = 0; i < reads; ++i) {
      const pthread_t reader = proxyReaders[i].load();
      if (!pthread_equal(reader, ids[0].load()) && !pthread_equal(reader, ids[1].load())) ++elsewhere;
    }
    EXPECT_EQ(elsewhere, 0u) << "proxy variables read on threads other than the discoveries' own";
    EXPECT_GT(reads, 0u) << "the sessions read the proxy variables where they are made";
  }
  watching = false;
#endif
}

}  // namespace
}  // namespace azd
