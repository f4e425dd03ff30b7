#pragma once
// g++ 12 at -O2 and above reports code of libstdc++'s own, inlined into a test body, as faulty where
// it is not. A test wraps the smallest piece of code where such a warning was seen to fire, naming
// the warning and, beside it, why it is false; nothing else in the test programs is silenced, and
// clang sees nothing here.
//
//   GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: ...
//   ...
//   GCC_FALSE_POSITIVE_END
#if defined(__GNUC__) && !defined(__clang__)
#define GCC_FALSE_POSITIVE_PRAGMA_(text) _Pragma(#text)
#define GCC_FALSE_POSITIVE_BEGIN(warning)                                                                    \
    _Pragma("GCC diagnostic push") GCC_FALSE_POSITIVE_PRAGMA_(GCC diagnostic ignored warning)
#define GCC_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define GCC_FALSE_POSITIVE_BEGIN(warning)
#define GCC_FALSE_POSITIVE_END
#endif
