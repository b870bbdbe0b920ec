// Attributes for Clang's thread-safety analysis (-Wthread-safety): they state
// which lock guards which data and which functions take, give back or need a
// lock, so that the compiler rejects an access made without it. Other
// compilers see nothing. Only types declared as capabilities (base/mutex.h)
// can be named in them.
//
// Thread-safety: macros only.
#pragma once

#if defined(__clang__)
#define AZD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AZD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) AZD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY AZD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) AZD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) AZD_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) AZD_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) AZD_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) AZD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) AZD_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) AZD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) AZD_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) AZD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) AZD_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) AZD_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) AZD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) AZD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) AZD_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) AZD_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS AZD_THREAD_ANNOTATION(no_thread_safety_analysis)
