/* A plugin host written in C, as a foreign host would be: it compiles
 * against the library's public header, reaches the library's nine functions
 * (linked on POSIX; on Windows loaded with LoadLibraryW and GetProcAddress, as
 * a Windows host loads a plugin DLL), builds every record byte by byte in its
 * own heap memory at the offsets the header documents, scribbles over and
 * frees each buffer right after the call that received it, and checks what
 * the test run loop saw on the queues and what the library logged.
 *
 * Usage: c_host <test run loop library>                   (POSIX)
 *        c_host <test run loop DLL> <plugin DLL>          (Windows)
 * Exit status 0 when every check passed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <azure_discovery_plugin.h>

/* The log is compared byte for byte: no newline translation on Windows. */
#ifndef O_BINARY
#define O_BINARY 0
#endif

/* ---- loading libraries, the platform's way */

#ifdef _WIN32
static void* load_library(const char* path) {
  wchar_t wide[1024];
  if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 1024)) return NULL;
  return (void*)LoadLibraryW(wide);
}
static void* library_symbol(void* lib, const char* name) { return (void*)GetProcAddress((HMODULE)lib, name); }
static const char* library_error(void) {
  static char text[64];
  snprintf(text, sizeof text, "Windows error %lu", (unsigned long)GetLastError());
  return text;
}
#else
static void* load_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* library_symbol(void* lib, const char* name) { return dlsym(lib, name); }
static const char* library_error(void) { return dlerror(); }
#endif

static void* symbol(void* lib, const char* name) {
  void* p = library_symbol(lib, name);
  if (!p) {
    fprintf(stderr, "missing symbol %s: %s\n", name, library_error());
    exit(2);
  }
  return p;
}

/* The plugin's nine functions, through the header's pointer types. */
static struct {
  AzdTerminatePluginFn TerminatePlugin;
  AzdReRegisterAllDevicesFn ReRegisterAllDevices;
  AzdRequestAllDeviceRefreshFn RequestAllDeviceRefresh;
  AzdRequestDeviceRefreshFn RequestDeviceRefresh;
  AzdExecuteActionScriptFn ExecuteActionScript;
  AzdCancelActionFn CancelAction;
  AzdClientSettingCallbackFn ClientSettingCallback;
  AzdStoreSettingCallbackFn StoreSettingCallback;
  AzdAllPluginSettingsCallbackFn AllPluginSettingsCallback;
} P;

#ifdef _WIN32
static void bind_plugin(const char* path) {
  void* lib = load_library(path);
  if (!lib) {
    fprintf(stderr, "LoadLibraryW %s: %s\n", path, library_error());
    exit(2);
  }
  *(void**)&P.TerminatePlugin = symbol(lib, "TerminatePlugin");
  *(void**)&P.ReRegisterAllDevices = symbol(lib, "ReRegisterAllDevices");
  *(void**)&P.RequestAllDeviceRefresh = symbol(lib, "RequestAllDeviceRefresh");
  *(void**)&P.RequestDeviceRefresh = symbol(lib, "RequestDeviceRefresh");
  *(void**)&P.ExecuteActionScript = symbol(lib, "ExecuteActionScript");
  *(void**)&P.CancelAction = symbol(lib, "CancelAction");
  *(void**)&P.ClientSettingCallback = symbol(lib, "ClientSettingCallback");
  *(void**)&P.StoreSettingCallback = symbol(lib, "StoreSettingCallback");
  *(void**)&P.AllPluginSettingsCallback = symbol(lib, "AllPluginSettingsCallback");
}
#else
static void bind_plugin(const char* unused) {
  (void)unused;
  P.TerminatePlugin = TerminatePlugin;
  P.ReRegisterAllDevices = ReRegisterAllDevices;
  P.RequestAllDeviceRefresh = RequestAllDeviceRefresh;
  P.RequestDeviceRefresh = RequestDeviceRefresh;
  P.ExecuteActionScript = ExecuteActionScript;
  P.CancelAction = CancelAction;
  P.ClientSettingCallback = ClientSettingCallback;
  P.StoreSettingCallback = StoreSettingCallback;
  P.AllPluginSettingsCallback = AllPluginSettingsCallback;
}
#endif

/* The test run loop (test_run_loop.cc). */
enum { COMMANDS = 0, TERMINATE = 1, CLIENT_SETTINGS = 2, STORE_SETTINGS = 3, ALL_SETTINGS = 4, QUEUES = 5 };
static struct {
  int (*Start)(const char* pluginID, uint64_t capacity, int logFd);
  uint64_t (*WaitFor)(int queue, uint64_t n, int timeoutMs);
  int64_t (*Message)(int queue, uint64_t i, char* buf, uint64_t cap);
  void (*CompleteRefreshes)(void);
  void (*Stop)(void);
} L;

/* Only to notice a message that never comes; no check depends on speed. */
enum { WAIT_MS = 30000 };

static int failures;
#define CHECK(cond, ...)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      failures++;                                        \
      fprintf(stderr, "%s:%d: FAILED: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                      \
      fputc('\n', stderr);                               \
    }                                                    \
  } while (0)

/* ---- host memory: every buffer of one call, released right after it */

enum { ARENA_SIZE = 256 };
typedef struct {
  void* ptr[ARENA_SIZE];
  size_t size[ARENA_SIZE];
  int n;
} arena;

static void* arena_alloc(arena* a, size_t n) {
  if (a->n == ARENA_SIZE) abort();
  void* p = malloc(n ? n : 1);
  if (!p) abort();
  a->ptr[a->n] = p;
  a->size[a->n] = n;
  a->n++;
  return p;
}

/* Scribbles first, so that a kept pointer reads garbage even without
 * AddressSanitizer. */
static void arena_release(arena* a) {
  for (int i = 0; i < a->n; i++) {
    memset(a->ptr[i], 0xA5, a->size[i]);
    free(a->ptr[i]);
  }
  a->n = 0;
}

/* The records are built byte by byte at the documented offsets; the header
 * must agree with them, or this host would not compile. */
_Static_assert(offsetof(UTF8String, ptr) == 0 && offsetof(UTF8String, length) == 8, "UTF8String layout");
_Static_assert(offsetof(HostEndpoint, Size) == 0 && offsetof(HostEndpoint, PluginID) == 8 &&
                   offsetof(HostEndpoint, DeviceID) == 16,
               "HostEndpoint layout");

/* UTF8String: pointer at byte 0, length at byte 8, 16 bytes. */
static void put_text_record(unsigned char* rec, const void* ptr, uint64_t len) {
  memcpy(rec, &ptr, 8);
  memcpy(rec + 8, &len, 8);
}

/* The text's bytes in a buffer of exactly len bytes: no terminating zero. */
static const void* text_n(arena* a, const char* bytes, uint64_t len) {
  unsigned char* rec = arena_alloc(a, 16);
  void* data = NULL;
  if (len) {
    data = arena_alloc(a, len);
    memcpy(data, bytes, len);
  }
  put_text_record(rec, data, len);
  return rec;
}

static const void* text(arena* a, const char* s) { return text_n(a, s, strlen(s)); }

static const void* raw_text(arena* a, const void* ptr, uint64_t len) {
  unsigned char* rec = arena_alloc(a, 16);
  put_text_record(rec, ptr, len);
  return rec;
}

/* HostEndpoint: Size at 0, PluginID record pointer at 8, DeviceID at 16. */
static const void* endpoint_of(arena* a, uint64_t size, const void* plugin, const void* device) {
  unsigned char* rec = arena_alloc(a, 24);
  memcpy(rec, &size, 8);
  memcpy(rec + 8, &plugin, 8);
  memcpy(rec + 16, &device, 8);
  return rec;
}

static const void* endpoint(arena* a, const char* plugin, const char* device) {
  return endpoint_of(a, 24, text(a, plugin), text(a, device));
}

/* Array of texts: record i at byte 16*i, exactly n records long. */
static const void* text_array(arena* a, const char* const* items, uint64_t n) {
  unsigned char* recs = arena_alloc(a, 16 * n);
  for (uint64_t i = 0; i < n; i++) {
    uint64_t len = strlen(items[i]);
    void* data = NULL;
    if (len) {
      data = arena_alloc(a, len);
      memcpy(data, items[i], len);
    }
    put_text_record(recs + 16 * i, data, len);
  }
  return recs;
}

/* Array of 64-bit words: word i at byte 8*i, exactly n words long. */
static const void* word_array(arena* a, const uint64_t* words, uint64_t n) {
  unsigned char* buf = arena_alloc(a, 8 * n);
  memcpy(buf, words, 8 * n);
  return buf;
}

/* ---- the library's log, captured in a file */

static char log_path[1024];
static size_t log_mark;

static char* read_log_since(size_t from) {
  int fd = open(log_path, O_RDONLY | O_BINARY);
  if (fd < 0) abort();
  size_t cap = 1 << 16, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (len + 4096 > cap) buf = realloc(buf, cap *= 2);
    ssize_t n = read(fd, buf + len, cap - len - 1);
    if (n <= 0) break;
    len += (size_t)n;
  }
  close(fd);
  buf[len] = 0;
  if (from > len) from = len;
  memmove(buf, buf + from, len - from + 1);
  return buf;
}

static size_t log_size(void) {
  char* all = read_log_since(0);
  size_t n = strlen(all);
  free(all);
  return n;
}

/* Lines logged since the last mark that end in the given text. */
static int log_count(const char* line_end) {
  char* text = read_log_since(log_mark);
  char needle[1024];
  snprintf(needle, sizeof needle, "%s\n", line_end);
  int count = 0;
  for (const char* p = text; (p = strstr(p, needle)) != NULL; p += strlen(needle)) count++;
  free(text);
  return count;
}

static void log_next(void) { log_mark = log_size(); }

#define CHECK_LOG(n, line_end) \
  do {                         \
    int got_ = log_count(line_end); \
    CHECK(got_ == (n), "log line '%s' seen %d times, want %d", line_end, got_, (int)(n)); \
  } while (0)

/* ---- what reached the queues */

static uint64_t seen[QUEUES];  /* messages of each queue already checked */

static void message(int queue, uint64_t i, char* buf, size_t cap) {
  if (L.Message(queue, i, buf, cap) < 0) snprintf(buf, cap, "<no message %" PRIu64 ">", i);
}

/* Commands are posted on the caller's thread before the call returns, so a
 * marker action posted afterwards arrives after everything posted before
 * it. Checks that exactly the expected commands came, in order, before it. */
static int barrier_count;
static void expect_commands(const char* const* expected, int n) {
  arena a = {0};
  char script[32], want_marker[128], got[4096];
  snprintf(script, sizeof script, "marker-%d", ++barrier_count);
  snprintf(want_marker, sizeof want_marker, "action|size=24|plugin=p|device=marker|ids=[marker]|script=%s|arg2=0|arg3=0",
           script);
  CHECK(P.ExecuteActionScript(endpoint(&a, "p", "marker"), 0, 0, 0, text(&a, script)) == 0, "marker refused");
  arena_release(&a);
  uint64_t have = L.WaitFor(COMMANDS, seen[COMMANDS] + 1, WAIT_MS);
  uint64_t marker = seen[COMMANDS];
  for (; marker < have; marker++) {
    message(COMMANDS, marker, got, sizeof got);
    if (strcmp(got, want_marker) == 0) break;
    have = L.WaitFor(COMMANDS, marker + 2, WAIT_MS);
  }
  CHECK(marker < have, "marker %s never arrived", script);
  CHECK(marker - seen[COMMANDS] == (uint64_t)n, "%" PRIu64 " commands before %s, want %d",
        marker - seen[COMMANDS], script, n);
  for (int i = 0; i < n && seen[COMMANDS] + i < marker; i++) {
    message(COMMANDS, seen[COMMANDS] + i, got, sizeof got);
    CHECK(strcmp(got, expected[i]) == 0, "command %d:\n   got %s\n  want %s", i, got, expected[i]);
  }
  seen[COMMANDS] = marker + 1;
}

/* Values posted from tasks of their own arrive in any order: each expected
 * one must match one distinct message among the next n. */
static void expect_unordered(int queue, const char* const* expected, int n) {
  uint64_t have = L.WaitFor(queue, seen[queue] + n, WAIT_MS);
  CHECK(have >= seen[queue] + n, "queue %d: %" PRIu64 " new messages, want %d", queue, have - seen[queue], n);
  char* used = calloc((size_t)n + 1, 1);
  char got[4096];
  for (int e = 0; e < n; e++) {
    int found = 0;
    for (int i = 0; i < n && !found; i++) {
      if (used[i]) continue;
      message(queue, seen[queue] + i, got, sizeof got);
      if (strcmp(got, expected[e]) == 0) used[i] = found = 1;
    }
    CHECK(found, "queue %d: no message %s", queue, expected[e]);
  }
  free(used);
  seen[queue] += n;
}

/* ---- the cases */

static void check_calls_before_queues_exist(void) {
  /* Standard error goes to the log file while the library has no loop. */
  fflush(stderr);
  int saved = dup(2);
  int fd = open(log_path, O_WRONLY | O_APPEND | O_BINARY);
  dup2(fd, 2);
  close(fd);
  log_next();
  arena a = {0};
  const char* names[] = {"n"};
  uint64_t words[] = {0};
  uint64_t answers[9];
  answers[0] = P.TerminatePlugin();
  answers[1] = P.ReRegisterAllDevices();
  answers[2] = P.RequestDeviceRefresh(endpoint(&a, "p", "dev"), 0);
  answers[3] = P.RequestAllDeviceRefresh(0);
  answers[4] = P.ExecuteActionScript(endpoint(&a, "p", "dev"), 1, 2, 3, text(&a, "s"));
  answers[5] = P.CancelAction(0, 0);
  answers[6] = P.ClientSettingCallback(0, text(&a, "n"), text(&a, "v"), 1);
  answers[7] = P.StoreSettingCallback(text(&a, "n"), text(&a, "v"), 0, 0);
  answers[8] = P.AllPluginSettingsCallback(text_array(&a, names, 1), text_array(&a, names, 1), word_array(&a, words, 1),
                                           word_array(&a, words, 1), 1);
  arena_release(&a);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  for (int i = 0; i < 9; i++) CHECK(answers[i] == 1, "call %d before the queues exist answered %" PRIu64, i, answers[i]);
  const char* functions[] = {"TerminatePlugin", "ReRegisterAllDevices", "RequestDeviceRefresh",
                             "RequestAllDeviceRefresh", "ExecuteActionScript", "CancelAction",
                             "ClientSettingCallback", "StoreSettingCallback", "AllPluginSettingsCallback"};
  for (int i = 0; i < 9; i++) {
    char line[256];
    snprintf(line, sizeof line, "level=error msg=\"The plugin queues do not exist yet; ignoring the call to %s\"",
             functions[i]);
    CHECK_LOG(1, line);
  }
  /* Nothing else was logged: in particular no exit line of TerminatePlugin. */
  CHECK_LOG(0, "level=info msg=\"The plugin has been required to exit\"");
}

static void check_device_refresh(void) {
  arena a = {0};
  log_next();
  /* Blanks around the ID are kept, in the key and in the message. */
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 0xDEADBEEF12345678u, text(&a, "plug"), text(&a, " abc ")), 77) == 0,
        "refresh answered non-zero");
  arena_release(&a);
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "plug", " abc "), 0) == 0, "repeat answered non-zero");
  arena_release(&a);
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "plug", "abc"), 0) == 0, "trimmed ID answered non-zero");
  arena_release(&a);
  /* The length decides: a zero byte and bytes that are not UTF-8 are kept. */
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 1, text(&a, ""), text_n(&a, "a\0b\xff", 4)), 0) == 0, "binary ID");
  arena_release(&a);
  /* A carriage return is no blank. */
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "plug", "\r"), 0) == 0, "CR ID answered non-zero");
  arena_release(&a);
  const char* expected[] = {
      "refresh|size=16045690981402826360|plugin=plug|device= abc |ids=[ abc ]|script=|arg2=0|arg3=0",
      "refresh|size=24|plugin=plug|device=abc|ids=[abc]|script=|arg2=0|arg3=0",
      "refresh|size=1|plugin=|device=a\\x00b\\xff|ids=[a\\x00b\\xff]|script=|arg2=0|arg3=0",
      "refresh|size=24|plugin=plug|device=\\x0d|ids=[\\x0d]|script=|arg2=0|arg3=0",
  };
  expect_commands(expected, 4);
  CHECK_LOG(1, "level=debug msg=\"Queueing refresh for  abc ; totally queued: 1\"");
  CHECK_LOG(1, "level=debug msg=\"Refresh for  abc  already in execution; ignoring the request\"");
  CHECK_LOG(1, "level=debug msg=\"Queueing refresh for abc; totally queued: 2\"");
  CHECK_LOG(1, "level=debug msg=\"Queueing refresh for a\\x00b\\xff; totally queued: 3\"");
  CHECK_LOG(1, "level=debug msg=\"Queueing refresh for \\r; totally queued: 4\"");

  /* Once carried out, the same device can be refreshed again. */
  L.CompleteRefreshes();
  log_next();
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "plug", " abc "), 0) == 0, "refresh after completion");
  arena_release(&a);
  const char* again[] = {"refresh|size=24|plugin=plug|device= abc |ids=[ abc ]|script=|arg2=0|arg3=0"};
  expect_commands(again, 1);
  CHECK_LOG(1, "level=debug msg=\"Queueing refresh for  abc ; totally queued: 1\"");
  L.CompleteRefreshes();
}

static void check_empty_device_ids(void) {
  arena a = {0};
  log_next();
  const char* blank_ids[] = {"", " ", "\t", "\n", " \t\n \n\t "};
  for (size_t i = 0; i < sizeof blank_ids / sizeof *blank_ids; i++) {
    CHECK(P.RequestDeviceRefresh(endpoint(&a, "p", blank_ids[i]), 0) == 0, "blank refresh %zu", i);
    CHECK(P.ExecuteActionScript(endpoint(&a, "p", blank_ids[i]), 1, 2, 3, text(&a, "s")) == 1, "blank action %zu", i);
    arena_release(&a);
  }
  expect_commands(NULL, 0);
  CHECK_LOG(5, "level=error msg=\"Received 'Refresh' command for endpoint with empty device ID. Ignoring\"");
  CHECK_LOG(5, "level=error msg=\"Received 'Action' command for endpoint with empty device ID. Ignoring\"");
}

/* Records the host must not send are refused without being read. Pointers
 * into a 4-byte buffer with a huge length would be caught by
 * AddressSanitizer if read. */
static void check_refused_records(void) {
  arena a = {0};
  log_next();
  char* small = arena_alloc(&a, 4);
  memcpy(small, "abcd", 4);
  CHECK(P.RequestDeviceRefresh(NULL, 0) == 0, "null endpoint");
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 24, text(&a, "p"), NULL), 0) == 0, "null device record");
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 24, text(&a, "p"), raw_text(&a, NULL, 5)), 0) == 0,
        "null pointer, length 5");
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 24, text(&a, "p"), raw_text(&a, small, 2147483648u)), 0) == 0,
        "length 2^31");
  CHECK(P.RequestDeviceRefresh(endpoint_of(&a, 24, text(&a, "p"), raw_text(&a, small, UINT64_MAX)), 0) == 0,
        "length 2^64-1");
  CHECK(P.ExecuteActionScript(NULL, 0, 0, 0, text(&a, "s")) == 1, "action with null endpoint");
  /* A refused script text leaves the script empty; the action still goes. */
  CHECK(P.ExecuteActionScript(endpoint(&a, "p", "dev-s"), 5, 6, 0, NULL) == 0, "action with null script");
  CHECK(P.ExecuteActionScript(endpoint(&a, "p", "dev-s"), 5, 6, 0, raw_text(&a, small, 3000000000u)) == 0,
        "action with oversized script");
  /* The whole list is refused when one array is missing. */
  const char* names[] = {"a", "b"};
  uint64_t words[] = {0, 0};
  CHECK(P.AllPluginSettingsCallback(text_array(&a, names, 2), NULL, word_array(&a, words, 2), word_array(&a, words, 2),
                                    2) == 1,
        "list with null values");
  arena_release(&a);
  const char* expected[] = {
      "action|size=24|plugin=p|device=dev-s|ids=[dev-s]|script=|arg2=5|arg3=6",
      "action|size=24|plugin=p|device=dev-s|ids=[dev-s]|script=|arg2=5|arg3=6",
  };
  expect_commands(expected, 2);
  CHECK_LOG(2, "level=error msg=\"Refused a null endpoint from the host\"");
  CHECK_LOG(2, "level=error msg=\"Refused a text from the host: null text record\"");
  CHECK_LOG(1, "level=error msg=\"Refused a text from the host: null text pointer with length 5\"");
  CHECK_LOG(1, "level=error msg=\"Refused a text from the host: text length 2147483648 above 2147483647\"");
  CHECK_LOG(1, "level=error msg=\"Refused a text from the host: text length 18446744073709551615 above 2147483647\"");
  CHECK_LOG(1, "level=error msg=\"Refused a text from the host: text length 3000000000 above 2147483647\"");
  CHECK_LOG(5, "level=error msg=\"Received 'Refresh' command for endpoint with empty device ID. Ignoring\"");
  CHECK_LOG(1, "level=error msg=\"Received 'Action' command for endpoint with empty device ID. Ignoring\"");
  CHECK_LOG(1, "level=error msg=\"Refused the plugin settings from the host: element 0: null array of texts\"");
}

static void check_refresh_all(void) {
  arena a = {0};
  log_next();
  CHECK(P.RequestAllDeviceRefresh(99) == 0, "refresh all");
  CHECK(P.ReRegisterAllDevices() == 0, "re-register while refresh all queued");
  CHECK(P.RequestAllDeviceRefresh(0) == 0, "second refresh all");
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "p", "xyz"), 0) == 0, "device refresh during refresh all");
  /* Actions are not held back. */
  CHECK(P.ExecuteActionScript(endpoint(&a, "p", "xyz"), 0, 0, 0, text(&a, "go")) == 0, "action during refresh all");
  arena_release(&a);
  const char* expected[] = {
      "refresh|size=0|plugin=plugin-7|device=|ids=[]|script=|arg2=0|arg3=0",
      "action|size=24|plugin=p|device=xyz|ids=[xyz]|script=go|arg2=0|arg3=0",
  };
  expect_commands(expected, 2);
  CHECK_LOG(1, "level=debug msg=\"Queueing refreshAll; totally queued: 1\"");
  CHECK_LOG(2, "level=debug msg=\"RefreshAll already in execution; ignoring the request\"");
  CHECK_LOG(1, "level=debug msg=\"RefreshAll already in execution; ignoring the request for xyz\"");
  CHECK_LOG(0, "level=debug msg=\"Queueing refresh for xyz; totally queued: 1\"");

  /* Two device refreshes queued: the refresh of all counts them plus itself.
   * This time ReRegisterAllDevices takes the flag and the other is refused. */
  L.CompleteRefreshes();
  log_next();
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "p", "d1"), 0) == 0, "d1");
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "p", "d2"), 0) == 0, "d2");
  CHECK(P.ReRegisterAllDevices() == 0, "re-register");
  CHECK(P.RequestAllDeviceRefresh(0) == 0, "refresh all after re-register");
  arena_release(&a);
  const char* expected2[] = {
      "refresh|size=24|plugin=p|device=d1|ids=[d1]|script=|arg2=0|arg3=0",
      "refresh|size=24|plugin=p|device=d2|ids=[d2]|script=|arg2=0|arg3=0",
      "refresh|size=0|plugin=plugin-7|device=|ids=[]|script=|arg2=0|arg3=0",
  };
  expect_commands(expected2, 3);
  CHECK_LOG(1, "level=debug msg=\"Queueing refreshAll; totally queued: 3\"");
  CHECK_LOG(1, "level=debug msg=\"RefreshAll already in execution; ignoring the request\"");
  L.CompleteRefreshes();
}

static void check_actions(void) {
  arena a = {0};
  log_next();
  CHECK(P.RequestDeviceRefresh(endpoint(&a, "p", "busy"), 0) == 0, "refresh busy");
  CHECK(P.ExecuteActionScript(endpoint_of(&a, 3, text(&a, "p"), text(&a, " busy")), UINT64_MAX, 42, 7,
                              text_n(&a, "run x\0y\n", 8)) == 0,
        "action on a device being refreshed");
  CHECK(P.ExecuteActionScript(endpoint_of(&a, 3, text(&a, "p"), text(&a, " busy")), UINT64_MAX, 42, 7,
                              text_n(&a, "run x\0y\n", 8)) == 0,
        "same action again");
  CHECK(P.ExecuteActionScript(endpoint(&a, "p", "busy"), 0, 0, 0, text(&a, "")) == 0, "empty script");
  arena_release(&a);
  const char* expected[] = {
      "refresh|size=24|plugin=p|device=busy|ids=[busy]|script=|arg2=0|arg3=0",
      "action|size=3|plugin=p|device= busy|ids=[ busy]|script=run x\\x00y\\x0a|arg2=18446744073709551615|arg3=42",
      "action|size=3|plugin=p|device= busy|ids=[ busy]|script=run x\\x00y\\x0a|arg2=18446744073709551615|arg3=42",
      "action|size=24|plugin=p|device=busy|ids=[busy]|script=|arg2=0|arg3=0",
  };
  expect_commands(expected, 4);
  CHECK(P.CancelAction(0, 0) == 1, "cancel 0 0");
  CHECK(P.CancelAction(UINT64_MAX, 12345) == 1, "cancel");
  L.CompleteRefreshes();
}

static void check_settings(void) {
  arena a = {0};
  log_next();
  CHECK(P.ClientSettingCallback(5, text(&a, "client"), text(&a, "v 1"), 0) == 0, "client setting");
  CHECK(P.ClientSettingCallback(0, text(&a, "client2"), text(&a, ""), 9) == 0, "client setting 2");
  arena_release(&a);
  const char* clients[] = {
      "name=client|value=v 1|exists=0|checked=1|nolog=0|lastcheck=0",
      "name=client2|value=|exists=1|checked=1|nolog=0|lastcheck=0",
  };
  expect_unordered(CLIENT_SETTINGS, clients, 2);

  /* Only the word 1 means no-log for a single store setting. */
  CHECK(P.StoreSettingCallback(text(&a, "s0"), text(&a, "secret"), 0, 17) == 0, "store 0");
  CHECK(P.StoreSettingCallback(text(&a, "s1"), text(&a, "secret"), 1, UINT64_MAX) == 0, "store 1");
  CHECK(P.StoreSettingCallback(text(&a, "s2"), text(&a, "secret"), 2, 0) == 0, "store 2");
  arena_release(&a);
  const char* stores[] = {
      "name=s0|value=secret|date=17|nolog=0",
      "name=s1|value=secret|date=18446744073709551615|nolog=1",
      "name=s2|value=secret|date=0|nolog=0",
  };
  expect_unordered(STORE_SETTINGS, stores, 3);

  /* In the list any non-zero word means no-log; the index order is kept. */
  const char* names[] = {"_Nimbrel_Credentials_TenantID_prod", "b", "c"};
  const char* values[] = {"t 1", "", "z"};
  uint64_t nologs[] = {0, 2, 1};
  uint64_t dates[] = {5, 0, UINT64_MAX};
  CHECK(P.AllPluginSettingsCallback(text_array(&a, names, 3), text_array(&a, values, 3), word_array(&a, nologs, 3),
                                    word_array(&a, dates, 3), 3) == 0,
        "all settings");
  arena_release(&a);
  /* Count 0 posts an empty list and touches no array. */
  CHECK(P.AllPluginSettingsCallback(NULL, NULL, NULL, NULL, 0) == 0, "empty settings list");
  const char* lists[] = {
      "[name=_Nimbrel_Credentials_TenantID_prod|value=t 1|date=5|nolog=0;name=b|value=|date=0|nolog=1;"
      "name=c|value=z|date=18446744073709551615|nolog=1]",
      "[]",
  };
  expect_unordered(ALL_SETTINGS, lists, 2);
  /* Setting values are never logged. */
  char* logged = read_log_since(log_mark);
  CHECK(strstr(logged, "secret") == NULL && strstr(logged, "t 1") == NULL, "a setting value was logged:\n%s", logged);
  free(logged);
}

static void check_terminate(void) {
  log_next();
  CHECK(P.TerminatePlugin() == 0, "terminate");
  const char* expected[] = {"1"};
  expect_unordered(TERMINATE, expected, 1);
  CHECK_LOG(1, "level=info msg=\"The plugin has been required to exit\"");
}

/* ---- several host threads at once */

enum { THREADS = 8, DEVICES = 40, ALL_REFRESHES = 10 };

static void* concurrent_host(void* arg) {
  int t = (int)(intptr_t)arg;
  arena a = {0};
  char device[32], name[32], script[32];
  for (int i = 0; i < DEVICES; i++) {
    /* Every thread asks for the same devices, in a different order. */
    snprintf(device, sizeof device, "dev-%d", (i + 5 * t) % DEVICES);
    P.RequestDeviceRefresh(endpoint(&a, "p", device), 0);
    arena_release(&a);
    snprintf(script, sizeof script, "s-%d-%d", t, i);
    P.ExecuteActionScript(endpoint(&a, "p", "act"), (uint64_t)t, (uint64_t)i, 0, text(&a, script));
    arena_release(&a);
    snprintf(name, sizeof name, "conc-%d-%d", t, i);
    P.StoreSettingCallback(text(&a, name), text(&a, "v"), 0, (uint64_t)i);
    arena_release(&a);
    P.ClientSettingCallback(0, text(&a, name), text(&a, "v"), 1);
    arena_release(&a);
  }
  const char* names[] = {"x", "y"};
  uint64_t words[] = {1, 0};
  P.AllPluginSettingsCallback(text_array(&a, names, 2), text_array(&a, names, 2), word_array(&a, words, 2),
                              word_array(&a, words, 2), 2);
  arena_release(&a);
  return NULL;
}

static void* concurrent_refresh_all(void* arg) {
  int t = (int)(intptr_t)arg;
  for (int i = 0; i < ALL_REFRESHES; i++) {
    if ((i + t) % 2) {
      P.RequestAllDeviceRefresh((uint64_t)i);
    } else {
      P.ReRegisterAllDevices();
    }
  }
  return NULL;
}

static void run_threads(void* (*body)(void*)) {
  pthread_t threads[THREADS];
  for (int t = 0; t < THREADS; t++) pthread_create(&threads[t], NULL, body, (void*)(intptr_t)t);
  for (int t = 0; t < THREADS; t++) pthread_join(threads[t], NULL);
}

static void check_concurrent_calls(void) {
  log_next();
  run_threads(concurrent_host);
  uint64_t want = seen[COMMANDS] + DEVICES + THREADS * DEVICES;
  uint64_t have = L.WaitFor(COMMANDS, want, WAIT_MS);
  CHECK(have == want, "%" PRIu64 " commands, want %" PRIu64, have - seen[COMMANDS], want - seen[COMMANDS]);
  int refreshes[DEVICES] = {0};
  static int actions[THREADS][DEVICES];
  char got[4096], want_text[4096];
  for (uint64_t i = seen[COMMANDS]; i < have; i++) {
    message(COMMANDS, i, got, sizeof got);
    int d, t;
    if (sscanf(got, "refresh|size=24|plugin=p|device=dev-%d|", &d) == 1 && d >= 0 && d < DEVICES) {
      snprintf(want_text, sizeof want_text, "refresh|size=24|plugin=p|device=dev-%d|ids=[dev-%d]|script=|arg2=0|arg3=0",
               d, d);
      CHECK(strcmp(got, want_text) == 0, "command %s", got);
      refreshes[d]++;
    } else if (sscanf(got, "action|size=24|plugin=p|device=act|ids=[act]|script=s-%d-%d|", &t, &d) == 2 && t >= 0 &&
               t < THREADS && d >= 0 && d < DEVICES) {
      snprintf(want_text, sizeof want_text,
               "action|size=24|plugin=p|device=act|ids=[act]|script=s-%d-%d|arg2=%d|arg3=%d", t, d, t, d);
      CHECK(strcmp(got, want_text) == 0, "command %s", got);
      actions[t][d]++;
    } else {
      CHECK(0, "unexpected command %s", got);
    }
  }
  for (int d = 0; d < DEVICES; d++) CHECK(refreshes[d] == 1, "dev-%d refreshed %d times", d, refreshes[d]);
  for (int t = 0; t < THREADS; t++) {
    for (int d = 0; d < DEVICES; d++) CHECK(actions[t][d] == 1, "action s-%d-%d seen %d times", t, d, actions[t][d]);
  }
  seen[COMMANDS] = have;

  /* Each accepted refresh logs its own count, taken under the lock. */
  for (int k = 1; k <= DEVICES; k++) {
    char* logged = read_log_since(log_mark);
    char needle[64];
    snprintf(needle, sizeof needle, "; totally queued: %d\"\n", k);
    int count = 0;
    for (const char* p = logged; (p = strstr(p, needle)) != NULL; p += strlen(needle)) count++;
    free(logged);
    CHECK(count == 1, "count %d logged %d times", k, count);
  }
  int ignored = 0;
  for (int d = 0; d < DEVICES; d++) {
    char line[128];
    snprintf(line, sizeof line, "level=debug msg=\"Refresh for dev-%d already in execution; ignoring the request\"", d);
    ignored += log_count(line);
  }
  CHECK(ignored == (THREADS - 1) * DEVICES, "%d refreshes ignored", ignored);

  have = L.WaitFor(STORE_SETTINGS, seen[STORE_SETTINGS] + THREADS * DEVICES, WAIT_MS);
  CHECK(have == seen[STORE_SETTINGS] + THREADS * DEVICES, "store settings: %" PRIu64, have - seen[STORE_SETTINGS]);
  seen[STORE_SETTINGS] = have;
  have = L.WaitFor(CLIENT_SETTINGS, seen[CLIENT_SETTINGS] + THREADS * DEVICES, WAIT_MS);
  CHECK(have == seen[CLIENT_SETTINGS] + THREADS * DEVICES, "client settings: %" PRIu64, have - seen[CLIENT_SETTINGS]);
  seen[CLIENT_SETTINGS] = have;
  const char* lists[THREADS];
  for (int t = 0; t < THREADS; t++) lists[t] = "[name=x|value=x|date=1|nolog=1;name=y|value=y|date=0|nolog=0]";
  expect_unordered(ALL_SETTINGS, lists, THREADS);

  /* Many refreshes of all devices at once: exactly one gets through. */
  L.CompleteRefreshes();
  log_next();
  run_threads(concurrent_refresh_all);
  const char* expected[] = {"refresh|size=0|plugin=plugin-7|device=|ids=[]|script=|arg2=0|arg3=0"};
  expect_commands(expected, 1);
  CHECK_LOG(1, "level=debug msg=\"Queueing refreshAll; totally queued: 1\"");
  CHECK_LOG(THREADS * ALL_REFRESHES - 1, "level=debug msg=\"RefreshAll already in execution; ignoring the request\"");
  L.CompleteRefreshes();
}

int main(int argc, char** argv) {
#ifdef _WIN32
  const int wanted_args = 3;
  const char* usage = "<test run loop DLL> <plugin DLL>";
  const char* tmp = getenv("TEMP");
#else
  const int wanted_args = 2;
  const char* usage = "<test run loop library>";
  const char* tmp = getenv("TMPDIR");
#endif
  if (argc != wanted_args) {
    fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    return 2;
  }
  bind_plugin(argc > 2 ? argv[2] : NULL);

  snprintf(log_path, sizeof log_path, "%s/azd-c-host-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  int log_fd = mkstemp(log_path);
  if (log_fd < 0) return 2;
  close(log_fd);
  /* Appending, as the log is also written through standard error. */
  log_fd = open(log_path, O_WRONLY | O_APPEND | O_BINARY);
  if (log_fd < 0) return 2;

  check_calls_before_queues_exist();

  /* The loop library needs the plugin library, which is already loaded: it
   * must find this process's copy, not load a second one. */
  void* loop = load_library(argv[1]);
  if (!loop) {
    fprintf(stderr, "loading %s: %s\n", argv[1], library_error());
    return 2;
  }
  *(void**)&L.Start = symbol(loop, "TestLoopStart");
  *(void**)&L.WaitFor = symbol(loop, "TestLoopWaitFor");
  *(void**)&L.Message = symbol(loop, "TestLoopMessage");
  *(void**)&L.CompleteRefreshes = symbol(loop, "TestLoopCompleteRefreshes");
  *(void**)&L.Stop = symbol(loop, "TestLoopStop");
  /* A capacity of 2 makes the posts wait for the loop now and then. */
  if (L.Start("plugin-7", 2, log_fd) != 0) {
    fprintf(stderr, "the test run loop did not start\n");
    return 2;
  }

  check_device_refresh();
  check_empty_device_ids();
  check_refused_records();
  check_refresh_all();
  check_actions();
  check_settings();
  check_terminate();
  check_concurrent_calls();

  L.Stop();
  /* Stopped: calls are refused again, and never block. */
  CHECK(P.RequestAllDeviceRefresh(0) == 1, "refresh all after stop");
  CHECK(P.TerminatePlugin() == 1, "terminate after stop");

  unlink(log_path);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
