// Lock annotations for Clang's thread-safety analysis (-Wthread-safety,
// switched on by the CMake option CPE_THREAD_SAFETY). They say which lock
// guards a variable and which locks a function needs, takes or gives back;
// the analysis then checks every access at compile time. Other compilers
// see nothing: the macros expand to nothing.
//
// The names are those of Clang's documentation:
//   CAPABILITY(name)      a class that is a lock (cwmp::Mutex)
//   SCOPED_CAPABILITY     a class whose objects hold a lock for their life (cwmp::MutexLock)
//   GUARDED_BY(lock)      a variable read and written only with `lock` held
//   PT_GUARDED_BY(lock)   the data a pointer points to, likewise
//   REQUIRES(lock...)     the caller holds these locks
//   EXCLUDES(lock...)     the caller does not hold them (the function takes them)
//   ACQUIRE / RELEASE / TRY_ACQUIRE   the function takes or gives back a lock
//   ACQUIRED_BEFORE / ACQUIRED_AFTER  the order of two locks
//   ASSERT_CAPABILITY     the function checks that the lock is held
//   RETURN_CAPABILITY     the function returns (a reference to) a lock
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked (say why beside it)
#pragma once

#if defined(__clang__)
#define CPE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define CPE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) CPE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY CPE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) CPE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) CPE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CPE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CPE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CPE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CPE_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CPE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CPE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CPE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CPE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CPE_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) CPE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS CPE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
