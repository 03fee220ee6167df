// Lock annotations for Clang's thread-safety analysis (-Wthread-safety): which lock guards a
// field, which locks a function takes, gives back or needs held. Under Clang they become the
// analysis' attributes; under any other compiler they expand to nothing, so the build does not
// depend on them. The host's lock types (host/sync.h) are capabilities; a field names its lock
// with GUARDED_BY, a function the locks it expects with REQUIRES.
//
// The analysis follows a lock within one function only. Code that locks conditionally, or that
// reaches guarded state in a way the analysis cannot see (a record nobody else can reach yet,
// one lock that stands for another), does so in a small helper that says why: an assert-held
// helper (ASSERT_CAPABILITY) or one marked NO_THREAD_SAFETY_ANALYSIS with a comment.
#pragma once

#if defined(__clang__)
#define HOST_TSA(x) __attribute__((x))
#else
#define HOST_TSA(x)
#endif

// A type whose objects are locks; `name` appears in the analysis' messages.
#define CAPABILITY(name) HOST_TSA(capability(name))
// An RAII type that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY HOST_TSA(scoped_lockable)

// A field or variable read only with the lock held (shared or exclusive) and written only with
// it held exclusively; PT_GUARDED_BY says the same of what a pointer points at.
#define GUARDED_BY(x) HOST_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) HOST_TSA(pt_guarded_by(x))

// The caller holds the locks (exclusively / at least shared) and still holds them afterwards.
#define REQUIRES(...) HOST_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HOST_TSA(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) HOST_TSA(locks_excluded(__VA_ARGS__))

// The function takes the locks and returns holding them / gives back locks the caller held.
#define ACQUIRE(...) HOST_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HOST_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HOST_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HOST_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HOST_TSA(release_generic_capability(__VA_ARGS__))
// The function takes the locks when it answers `ok` (a value the caller tests at once).
#define TRY_ACQUIRE(ok, ...) HOST_TSA(try_acquire_capability(ok, __VA_ARGS__))
#define TRY_ACQUIRE_SHARED(ok, ...) HOST_TSA(try_acquire_shared_capability(ok, __VA_ARGS__))

// From the call on, the analysis takes the lock as held: the function checks (or the design
// guarantees) that it is.
#define ASSERT_CAPABILITY(...) HOST_TSA(assert_capability(__VA_ARGS__))
#define ASSERT_SHARED_CAPABILITY(...) HOST_TSA(assert_shared_capability(__VA_ARGS__))
// The function answers the lock named (for accessors of a record's lock).
#define RETURN_CAPABILITY(x) HOST_TSA(lock_returned(x))

// The function's body is not analysed (its callers still are, against its other annotations):
// for the lock primitives themselves and for the few helpers whose locking the analysis cannot
// follow, each with a comment that says why.
#define NO_THREAD_SAFETY_ANALYSIS HOST_TSA(no_thread_safety_analysis)
