/* azure_discovery_plugin.h: what a plugin host needs to call the Azure
 * discovery plugin library (libazure-discovery-plugin.so): the two C records
 * a host passes in its own memory and the nine functions it calls.
 *
 * Usable from C (C99 or later) and C++. Link with
 *   pkg-config --cflags --libs azure-discovery-plugin
 * or load the library with dlopen and look the names up; the pointer types
 * below (AzdTerminatePluginFn, ...) are the types of those names.
 *
 * Calling convention: every function takes only 64-bit words and pointers
 * and returns one 64-bit word, in the platform's standard C calling
 * convention, which AZD_PLUGIN_CALL names explicitly: the Microsoft x64
 * convention on 64-bit Windows, the System V AMD64 convention on x86-64
 * elsewhere (so a host built with another default, such as -mabi=ms, still
 * calls correctly), and the platform's only C convention on other 64-bit
 * architectures. Only 64-bit builds are supported: the records are laid out
 * with 8-byte pointers.
 *
 * Thread-safety: any host thread may call any function, several at once.
 * Every text and record is copied during the call; the host may change or
 * free its buffers as soon as the call returns, and must not before.
 *
 * Results: 0 when the request was accepted (queued), 1 when it was refused
 * (no run loop yet, an empty device ID for an action, CancelAction always).
 * The library logs why it refused. */
#ifndef AZURE_DISCOVERY_PLUGIN_H
#define AZURE_DISCOVERY_PLUGIN_H

#include <stdint.h>

#if defined(_WIN64)
#define AZD_PLUGIN_CALL __cdecl
#elif defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define AZD_PLUGIN_CALL __attribute__((sysv_abi))
#else
#define AZD_PLUGIN_CALL
#endif

/* The nine names are the library's only C exports. */
#if defined(__GNUC__) || defined(__clang__)
#define AZD_PLUGIN_API __attribute__((visibility("default")))
#else
#define AZD_PLUGIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A text: length bytes from ptr, not validated as UTF-8; no terminating zero
 * is read. ptr may be null when length is 0. 16 bytes: ptr at 0, length at
 * 8. An array of texts is records one after another (record i at 16 * i). */
typedef struct UTF8String {
  const char* ptr;
  uint64_t length;
} UTF8String;

/* The device a request addresses. 24 bytes: Size at 0, PluginID at 8,
 * DeviceID at 16. Size is passed through uninterpreted; DeviceID is kept
 * exactly as sent, surrounding blanks included. */
typedef struct HostEndpoint {
  uint64_t Size;
  const UTF8String* PluginID;
  const UTF8String* DeviceID;
} HostEndpoint;

#if defined(__cplusplus)
static_assert(sizeof(void*) == 8, "the plugin's host records need 64-bit pointers");
static_assert(sizeof(UTF8String) == 16, "UTF8String is 16 bytes");
static_assert(sizeof(HostEndpoint) == 24, "HostEndpoint is 24 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(void*) == 8, "the plugin's host records need 64-bit pointers");
_Static_assert(sizeof(UTF8String) == 16, "UTF8String is 16 bytes");
_Static_assert(sizeof(HostEndpoint) == 24, "HostEndpoint is 24 bytes");
#endif

/* Asks the plugin to end. Returns 0. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL TerminatePlugin(void);

/* Refresh of every device; the two are the same request. A refresh of every
 * device already queued makes the call a no-op. Return 0. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL ReRegisterAllDevices(void);
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL RequestAllDeviceRefresh(uint64_t ignored);

/* Refresh of one device. Ignored (still 0) when the device ID is blank or a
 * refresh of it, or of every device, is already queued. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL RequestDeviceRefresh(const HostEndpoint* endpoint, uint64_t ignored);

/* Runs an action script on a device; actionArg2 and actionArg3 are carried
 * to the run loop unchanged. 0 when queued, 1 when the device ID is blank. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL ExecuteActionScript(const HostEndpoint* endpoint, uint64_t actionArg2,
                                                            uint64_t actionArg3, uint64_t ignored,
                                                            const UTF8String* script);

/* Not supported: always 1. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL CancelAction(uint64_t ignored1, uint64_t ignored2);

/* A client setting; exists is true when not 0. Returns 0. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL ClientSettingCallback(uint64_t ignored, const UTF8String* name,
                                                              const UTF8String* value, uint64_t exists);

/* A store setting; noLog is true only when exactly 1. effectiveDate is the
 * host's and passed on unchanged. Returns 0. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL StoreSettingCallback(const UTF8String* name, const UTF8String* value,
                                                             uint64_t noLog, uint64_t effectiveDate);

/* Every store setting at once: four parallel arrays of count elements (texts,
 * texts, 64-bit words, 64-bit words); here any non-zero noLog word is true.
 * A count of 0 reads no array. Returns 0. */
AZD_PLUGIN_API uint64_t AZD_PLUGIN_CALL AllPluginSettingsCallback(const UTF8String* names, const UTF8String* values,
                                                                  const uint64_t* noLogs,
                                                                  const uint64_t* effectiveDates, uint64_t count);

/* The types of the nine names, for hosts that load the library with dlopen. */
typedef uint64_t(AZD_PLUGIN_CALL* AzdTerminatePluginFn)(void);
typedef uint64_t(AZD_PLUGIN_CALL* AzdReRegisterAllDevicesFn)(void);
typedef uint64_t(AZD_PLUGIN_CALL* AzdRequestAllDeviceRefreshFn)(uint64_t);
typedef uint64_t(AZD_PLUGIN_CALL* AzdRequestDeviceRefreshFn)(const HostEndpoint*, uint64_t);
typedef uint64_t(AZD_PLUGIN_CALL* AzdExecuteActionScriptFn)(const HostEndpoint*, uint64_t, uint64_t, uint64_t,
                                                            const UTF8String*);
typedef uint64_t(AZD_PLUGIN_CALL* AzdCancelActionFn)(uint64_t, uint64_t);
typedef uint64_t(AZD_PLUGIN_CALL* AzdClientSettingCallbackFn)(uint64_t, const UTF8String*, const UTF8String*,
                                                              uint64_t);
typedef uint64_t(AZD_PLUGIN_CALL* AzdStoreSettingCallbackFn)(const UTF8String*, const UTF8String*, uint64_t,
                                                             uint64_t);
typedef uint64_t(AZD_PLUGIN_CALL* AzdAllPluginSettingsCallbackFn)(const UTF8String*, const UTF8String*,
                                                                  const uint64_t*, const uint64_t*, uint64_t);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* AZURE_DISCOVERY_PLUGIN_H */
