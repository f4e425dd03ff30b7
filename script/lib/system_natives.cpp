/*
 * Provides scripts with mathematics, random numbers, number-to-text conversion, text joining,
 * index sorting and line fitting. Operands are popped from the current frame, last argument first,
 * and the result is pushed back; failures are returned as error codes. Most of the mathematics
 * runs through the Unary and BinaryMath templates, and the conversions end in PushText. Natives
 * that pop arrays or strings own those references and release them on success and failure alike.
 */
#include "script/lib/system_natives.h"

#include "foundation/base/zor_array.h"
#include "imaging/fit/robust_line_fit.h"
#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

namespace {

// Limits the digits after the point in NativeDoubleToString. The largest double has 309 digits
// before it, so with sign and point a text stays within 4407 characters.
constexpr int32_t kMaxDecimals = 4096;
// 16777216 bytes. The 64-bit type goes with the sum in NativeConcat, which could overflow an int
// before it is compared.
constexpr int64_t kMaxTextLength = 16 << 20;

#define SYSTEM_FRAME                                                                                         \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

int PushText(CJVMFrame* f, const char* text) {
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

// Fn is fixed at compile time. Arguments outside its domain are no error: the square root of -1
// pushes NaN.
template <double (*Fn)(double)> int Unary(CJVMRunTime* run) {
    SYSTEM_FRAME
    double v = 0.0;
    if (int rc = f->PopDouble(&v); rc != 0)
        return rc;
    return f->PushDouble(Fn(v));
}

template <double (*Fn)(double, double)> int BinaryMath(CJVMRunTime* run) {
    SYSTEM_FRAME
    double a = 0.0, b = 0.0;
    // The second argument lies on top: for the power of 2 and 10, b = 10 comes off first, then a =
    // 2.
    f->PopDouble(&b);
    if (int rc = f->PopDouble(&a); rc != 0)
        return rc;
    return f->PushDouble(Fn(a, b));
}

// The std functions are overloaded for several types; these wrappers give the templates one
// function with exactly the double signature they need.
double Fabs(double v) {
    return std::fabs(v);
}
double Sqrt(double v) {
    return std::sqrt(v);
}
double Sin(double v) {
    return std::sin(v);
}
double Cos(double v) {
    return std::cos(v);
}
double Tan(double v) {
    return std::tan(v);
}
double Asin(double v) {
    return std::asin(v);
}
double Acos(double v) {
    return std::acos(v);
}
double Atan(double v) {
    return std::atan(v);
}
double Atan2(double y, double x) {
    return std::atan2(y, x);
}
double Pow(double a, double b) {
    return std::pow(a, b);
}

// A popped array of the given element width; the caller releases it.
int PopArray(CJVMFrame* f, int32_t kind, jArray** out) {
    // The kind itself is compared, so an array of another kind is refused even if its elements are
    // as wide. A refused object is released here and *out stays untouched.
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->IsClass("[") || static_cast<jArray*>(o)->m_kind != kind) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jArray*>(o);
    return 0;
}

// Valid only for arrays that PopArray has checked as JARRAY_DOUBLE.
double* Doubles(jArray* a) {
    return reinterpret_cast<double*>(a->m_data);
}

} // namespace

int NativeAbsDouble(CJVMRunTime* run) {
    return Unary<Fabs>(run);
}

int NativeAbsInt(CJVMRunTime* run) {
    SYSTEM_FRAME
    int32_t v = 0;
    if (int rc = f->PopInt(&v); rc != 0)
        return rc;
    // The most negative int has no positive counterpart and stays as it is.
    return f->PushInt(v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v);
}

int NativeSqrt(CJVMRunTime* run) {
    return Unary<Sqrt>(run);
}
int NativeSin(CJVMRunTime* run) {
    return Unary<Sin>(run);
}
int NativeCos(CJVMRunTime* run) {
    return Unary<Cos>(run);
}
int NativeTan(CJVMRunTime* run) {
    return Unary<Tan>(run);
}
int NativeAsin(CJVMRunTime* run) {
    return Unary<Asin>(run);
}
int NativeAcos(CJVMRunTime* run) {
    return Unary<Acos>(run);
}
int NativeAtan(CJVMRunTime* run) {
    return Unary<Atan>(run);
}
int NativeAtan2(CJVMRunTime* run) {
    return BinaryMath<Atan2>(run);
}
int NativePow(CJVMRunTime* run) {
    return BinaryMath<Pow>(run);
}

int NativeRand(CJVMRunTime* run) {
    SYSTEM_FRAME
    // One generator per thread, of the C library's range 0..32767, so runs on several threads
    // never share state.
    thread_local std::minstd_rand generator;
    // Both ends, 0 and 1, can occur. The generator keeps its default seed, so each thread starts
    // the same sequence: the first draw is 48271, v is 15503 and the result about 0.473.
    const int v = static_cast<int>(generator() % 32768u);
    return f->PushDouble(v / 32767.0);
}

int NativeToStringBoolean(CJVMRunTime* run) {
    SYSTEM_FRAME
    int32_t v = 0;
    if (int rc = f->PopInt(&v); rc != 0)
        return rc;
    return PushText(f, v != 0 ? "true" : "false");
}

int NativeToStringChar(CJVMRunTime* run) {
    SYSTEM_FRAME
    int32_t v = 0;
    if (int rc = f->PopInt(&v); rc != 0)
        return rc;
    // Only the low byte is kept: 321 (0x141) becomes 0x41, "A". A low byte of 0 gives an empty
    // text.
    char text[2] = {static_cast<char>(v), 0};
    return PushText(f, text);
}

int NativeToStringInt(CJVMRunTime* run) {
    SYSTEM_FRAME
    int32_t v = 0;
    if (int rc = f->PopInt(&v); rc != 0)
        return rc;
    char text[16];
    std::snprintf(text, sizeof text, "%d", v);
    return PushText(f, text);
}

int NativeToStringLong(CJVMRunTime* run) {
    SYSTEM_FRAME
    int64_t v = 0;
    if (int rc = f->PopLong(&v); rc != 0)
        return rc;
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, v);
    return PushText(f, text);
}

int NativeToStringFloat(CJVMRunTime* run) {
    SYSTEM_FRAME
    float v = 0.0f;
    if (int rc = f->PopFloat(&v); rc != 0)
        return rc;
    char text[48];
    // Six significant digits hide the float's rounding: 0.1f gives "0.1", while 1234567 gives
    // "1.23457e+06".
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(v));
    return PushText(f, text);
}

int NativeToStringDouble(CJVMRunTime* run) {
    SYSTEM_FRAME
    double v = 0.0;
    if (int rc = f->PopDouble(&v); rc != 0)
        return rc;
    char text[48];
    // Fifteen significant digits are what a double holds for certain, so 0.1 + 0.2 prints as
    // "0.3".
    std::snprintf(text, sizeof text, "%.15g", v);
    return PushText(f, text);
}

int NativeDoubleToString(CJVMRunTime* run) {
    SYSTEM_FRAME
    int32_t n = 0;
    double v = 0.0;
    f->PopInt(&n);
    if (int rc = f->PopDouble(&v); rc != 0)
        return rc;
    // A negative precision is no precision printf knows: it is read as none.
    if (n < 0)
        n = 0;
    // A script's precision must not size the text without bound: beyond this the text is taken
    // as one that cannot be made.
    if (n > kMaxDecimals)
        return JVM_ERR_NO_MEMORY;
    char format[24];
    // Builds the format from the precision: n = 2 gives "%.2f", and 3.14159 becomes "3.14". The
    // first snprintf with it only measures, 4 here, so that the buffer can be made one longer for
    // the closing zero.
    std::snprintf(format, sizeof format, "%%.%df", n);
    const int length = std::snprintf(nullptr, 0, format, v);
    if (length < 0)
        return JVM_ERR_NO_MEMORY;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, v);
    return PushText(f, text.c_str());
}

int NativeConcat(CJVMRunTime* run) {
    SYSTEM_FRAME
    jObject* b = nullptr;
    jObject* a = nullptr;
    f->PopReference(&b);
    if (int rc = f->PopReference(&a); rc != 0) {
        jObject::Release(b);
        return rc;
    }
    if (!a->IsClass("LZOR/String;") || !b->IsClass("LZOR/String;")) {
        jObject::Release(a);
        jObject::Release(b);
        return JVM_ERR_TYPE;
    }
    // Scripts joining texts in a loop must not grow one without bound: a text past the limit is
    // one that cannot be made.
    if (static_cast<int64_t>(static_cast<jString*>(a)->m_text.GetLength()) +
            static_cast<jString*>(b)->m_text.GetLength() >
        kMaxTextLength) {
        jObject::Release(a);
        jObject::Release(b);
        return JVM_ERR_NO_MEMORY;
    }
    CZORString text = static_cast<jString*>(a)->m_text;
    text += static_cast<jString*>(b)->m_text;
    // An append that ran out of memory shows as a wrong length. The test needs both operands, so
    // it comes before their release.
    const bool complete = text.GetLength() == static_cast<jString*>(a)->m_text.GetLength() +
                                                  static_cast<jString*>(b)->m_text.GetLength();
    jObject::Release(a);
    jObject::Release(b);
    if (!complete)
        return JVM_ERR_NO_MEMORY;
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

// Orders the indexes so that the values they point to ascend; the values stay in place. Values 3,
// 1, 2 with indexes 0, 1, 2 give 1, 2, 0. Equal values may change their order: 2, 2, 1 gives 2, 1,
// 0. Each pair is compared, so the time grows with the square of n.
int NativeSort(CJVMRunTime* run) {
    SYSTEM_FRAME
    jArray* indexes = nullptr;
    jArray* values = nullptr;
    const int rcIndexes = PopArray(f, JARRAY_INT, &indexes);
    const int rcValues = PopArray(f, JARRAY_DOUBLE, &values);
    // Both pops are made whatever the first one gives, and only an array that was accepted is
    // released.
    if (rcIndexes != 0 || rcValues != 0) {
        if (rcIndexes == 0)
            jObject::Release(indexes);
        if (rcValues == 0)
            jObject::Release(values);
        return rcIndexes != 0 ? rcIndexes : rcValues;
    }
    const int n = values->m_length;
    int32_t* idx = reinterpret_cast<int32_t*>(indexes->m_data);
    const double* v = Doubles(values);
    // A longer index array is allowed; its entries from n on are neither checked nor moved. Empty
    // values give true.
    bool ok = indexes->m_length >= n;
    // Every index is checked first, so a bad one leaves the array as it was.
    for (int k = 0; ok && k < n; ++k)
        ok = idx[k] >= 0 && idx[k] < n;
    if (ok) {
        for (int i = 0; i < n; ++i) {
            double c = v[idx[i]];
            for (int j = i + 1; j < n; ++j) {
                const double d = v[idx[j]];
                if (c > d) {
                    std::swap(idx[i], idx[j]);
                    // c must follow the swap, or later comparisons would use the value that has
                    // just moved away.
                    c = d;
                }
            }
        }
    }
    jObject::Release(indexes);
    jObject::Release(values);
    return f->PushBoolean(ok);
}

int NativeLineFit(CJVMRunTime* run) {
    SYSTEM_FRAME
    jArray* line = nullptr;
    jArray* ys = nullptr;
    jArray* xs = nullptr;
    int32_t n = 0;
    int rc = PopArray(f, JARRAY_DOUBLE, &line);
    if (rc == 0)
        rc = f->PopInt(&n);
    if (rc == 0)
        rc = PopArray(f, JARRAY_DOUBLE, &ys);
    if (rc == 0)
        rc = PopArray(f, JARRAY_DOUBLE, &xs);
    // The pointers start as null and PopArray sets them only on success, so an array it refused
    // and released itself is not released again here.
    auto releaseAll = [&] {
        jObject::Release(line);
        jObject::Release(ys);
        jObject::Release(xs);
    };
    if (rc != 0) {
        releaseAll();
        return rc;
    }
    if (line->m_length < 3) {
        releaseAll();
        return JVM_ERR_TOO_SHORT;
    }
    // The smallest of the three counts is used: n = 10 with 8 xs and 9 ys fits 8 points. With
    // none, the answer is false and line keeps its contents.
    int m = n;
    if (xs->m_length < m)
        m = xs->m_length;
    if (ys->m_length < m)
        m = ys->m_length;
    bool fitted = false;
    if (m > 0) {
        CZorArray<FPOINT> points;
        if (points.SetSize(m, true)) {
            for (int i = 0; i < m; ++i) {
                points[i].x = Doubles(xs)[i];
                points[i].y = Doubles(ys)[i];
            }
            CRobustLineFitFloat64 fit(CPackedPoint(), CPackedPoint(), 0);
            fit.Reset();
            if (fit.SetPoints(points)) {
                fitted = fit.Fit(1.0);
                // The three results are written whether or not Fit succeeded, so only the pushed
                // boolean tells the script if they may be used.
                Doubles(line)[0] = fit.a;
                Doubles(line)[1] = fit.b;
                Doubles(line)[2] = fit.c;
            }
        }
    }
    releaseAll();
    return f->PushBoolean(fitted);
}
