// VECTORISED_ROW marks a row kernel that should be vectorised: GCC compiles it apart with its
// vectoriser on (its -O2 leaves such rows scalar), clang vectorises at its usual level, and on
// x86-64 each also gets a 256-bit form chosen at load time where the processor has it. Not under
// ThreadSanitizer: the load-time choice (an ifunc resolver) runs before its runtime is set up.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define MORVANTIS_NO_TARGET_CLONES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANTIS_NO_TARGET_CLONES 1
#endif
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(MORVANTIS_NO_TARGET_CLONES)
#define VECTORISED_ROW __attribute__((noinline, optimize("O3"), target_clones("avx2", "default")))
#elif defined(__GNUC__) && !defined(__clang__)
#define VECTORISED_ROW __attribute__((noinline, optimize("O3")))
#elif defined(__x86_64__) && !defined(MORVANTIS_NO_TARGET_CLONES)
#define VECTORISED_ROW __attribute__((target_clones("avx2", "default")))
#else
#define VECTORISED_ROW __attribute__((noinline))
#endif
