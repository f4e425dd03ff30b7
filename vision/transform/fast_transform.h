#pragma once
// Radix-2 Fourier transform of real signals of power-of-two length, in place in a packed real
// layout: element 0 = Re X[0], element k = Re X[k] for k = 1 .. N/2, element N/2 + k = -Im X[k]
// for k = 1 .. N/2 - 1. CFastTransform<int> works in fixed point with cosines scaled by 256
// (products divided by 256, truncating); float and double in floating point.
//
// Decimation in time on bit-reversed input: a four-point and an eight-point stage, then one
// stage per further doubling, alternating between the work buffer and the output so that the
// last stage writes the output. Calls on one object must not overlap (the work buffer is shared).

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

template <class T> class CFastTransform {
public:
    explicit CFastTransform(int length) : m_length(length) {
        m_order = static_cast<int>(std::floor(std::log(static_cast<float>(length)) / std::log(2.0f) + 0.5f));
        if (m_order < 0)
            m_order = 0;
        const int n = 1 << m_order;
        m_bitReverse.reset(new (std::nothrow) int[n]);
        if (m_bitReverse)
            for (int i = 0; i < n; ++i) {
                int r = 0;
                for (int b = 0; b < m_order; ++b)
                    r |= ((i >> b) & 1) << (m_order - 1 - b);
                m_bitReverse[i] = r;
            }
        if (m_order > 3) {
            m_cosine.reset(new (std::nothrow) T[(1 << (m_order - 1)) - 4]);
            if (m_cosine)
                for (int s = 3; s < m_order; ++s) {
                    T* seg = m_cosine.get() + (1 << (s - 1)) - 4;
                    for (int j = 0; j < (1 << (s - 1)); ++j)
                        seg[j] = FromReal(std::cos(j * M_PI / (1 << s)));
                }
        }
        m_halfRoot = std::is_integral_v<T> ? static_cast<T>(181) : static_cast<T>(std::sqrt(2.0) / 2);
        if (m_order > 2)
            m_work.reset(new (std::nothrow) T[n]);
    }

    // False when the tables could not be allocated.
    bool IsValid() const {
        return m_bitReverse && (m_order <= 3 || m_cosine) && (m_order <= 2 || m_work);
    }
    int Length() const { return m_length; }

    void Forward(T* out, const T* in) {
        if (!IsValid())
            return;
        const int N = 1 << m_order;
        switch (m_order) {
        case 0:
            out[0] = in[0];
            return;
        case 1:
            out[0] = in[0] + in[1];
            out[1] = in[0] - in[1];
            return;
        case 2: {
            const T a = in[0], b = in[1], c = in[2], d = in[3];
            out[0] = a + b + c + d;
            out[1] = a - c;
            out[2] = (a + c) - (b + d);
            out[3] = b - d;
            return;
        }
        default:
            break;
        }
        // Stage k of n - 1 writes the output when n - 1 - k is even.
        int stage = 1;
        auto target = [&] { return ((m_order - 1 - stage) % 2 == 0) ? out : m_work.get(); };
        T* dst = target();
        const int* br = m_bitReverse.get();
        for (int k = 0; k < N; k += 4) {
            const T a = in[br[k]], b = in[br[k + 1]], c = in[br[k + 2]], d = in[br[k + 3]];
            dst[k] = a + b + c + d;
            dst[k + 1] = a - b;
            dst[k + 2] = (a + b) - (c + d);
            dst[k + 3] = c - d;
        }
        T* src = dst;
        ++stage;
        dst = target();
        const T K = m_halfRoot;
        for (int k = 0; k < N; k += 8) {
            const T* q = src + k;
            T* r = dst + k;
            const T u = Mul(K, q[5] - q[7]);
            const T v = Mul(K, q[7] + q[5]);
            r[0] = q[0] + q[4];
            r[4] = q[0] - q[4];
            r[2] = q[2];
            r[6] = q[6];
            r[1] = q[1] + u;
            r[3] = q[1] - u;
            r[5] = q[3] + v;
            r[7] = v - q[3];
        }
        for (int s = 3; s < m_order; ++s) {
            src = dst;
            ++stage;
            dst = target();
            const int c = 1 << s, h = c / 2;
            const T* C = m_cosine.get() + (1 << (s - 1)) - 4;
            for (int blk = 0; blk < N; blk += 2 * c) {
                const T* d = src + blk;
                T* e = dst + blk;
                e[0] = d[0] + d[c];
                e[c] = d[0] - d[c];
                e[h] = d[h];
                e[c + h] = d[c + h];
                for (int j = 1; j < h; ++j) {
                    const T co = C[j], si = C[h - j];
                    const T o = Mul2(co, d[c + j], -si, d[c + h + j]);
                    e[j] = d[j] + o;
                    e[c - j] = d[j] - o;
                    const T w = Mul2(si, d[c + j], co, d[c + h + j]);
                    e[c + j] = d[h + j] + w;
                    e[2 * c - j] = w - d[h + j];
                }
            }
        }
    }

    // N times the signal from its spectrum (not normalised).
    void Inverse(T* out, const T* in) {
        if (!IsValid())
            return;
        const int N = 1 << m_order;
        switch (m_order) {
        case 0:
            out[0] = in[0];
            return;
        case 1:
            out[0] = in[0] + in[1];
            out[1] = in[0] - in[1];
            return;
        case 2: {
            const T y0 = in[0], y1 = in[1], y2 = in[2], y3 = in[3];
            out[0] = y0 + y2 + 2 * y1;
            out[2] = y0 + y2 - 2 * y1;
            out[1] = y0 - y2 + 2 * y3;
            out[3] = y0 - y2 - 2 * y3;
            return;
        }
        default:
            break;
        }
        // The last stage scatters through the bit-reversal table, so it must read the work
        // buffer: stage k of n - 2 writes the work buffer when n - 2 - k is even.
        int stage = 1;
        auto target = [&] { return ((m_order - 2 - stage) % 2 == 0) ? m_work.get() : out; };
        const T* src = in;
        T* dst = nullptr;
        for (int s = m_order - 1; s >= 3; --s, ++stage) {
            dst = target();
            const int c = 1 << s, h = c / 2;
            const T* C = m_cosine.get() + (1 << (s - 1)) - 4;
            for (int blk = 0; blk < N; blk += 2 * c) {
                const T* d = src + blk;
                T* e = dst + blk;
                const T d0 = d[0], dc = d[c], dh = d[h], dch = d[c + h];
                e[0] = d0 + dc;
                e[c] = d0 - dc;
                e[h] = 2 * dh;
                e[c + h] = 2 * dch;
                for (int j = 1; j < h; ++j) {
                    const T co = C[j], si = C[h - j];
                    const T f = d[2 * c - j] + d[c + j];
                    const T g = d[j] - d[c - j];
                    e[j] = d[c - j] + d[j];
                    e[h + j] = d[c + j] - d[2 * c - j];
                    e[c + j] = Mul2(si, f, co, g);
                    e[c + h + j] = Mul2(co, f, -si, g);
                }
            }
            src = dst;
        }
        dst = target();
        const T K = m_halfRoot;
        for (int k = 0; k < N; k += 8) {
            const T* q = src + k;
            T* r = dst + k;
            r[0] = q[0] + q[4];
            r[4] = q[0] - q[4];
            r[2] = 2 * q[2];
            r[6] = 2 * q[6];
            r[1] = q[3] + q[1];
            r[3] = q[5] - q[7];
            r[5] = Mul(K, (q[7] + q[5]) + (q[1] - q[3]));
            r[7] = Mul(K, (q[7] + q[5]) - (q[1] - q[3]));
        }
        const int* br = m_bitReverse.get();
        for (int k = 0; k < N; k += 4) {
            const T p0 = dst[k], p1 = dst[k + 1], p2 = dst[k + 2], p3 = dst[k + 3];
            out[br[k]] = (p0 + p2) + 2 * p1;
            out[br[k + 1]] = (p0 + p2) - 2 * p1;
            out[br[k + 2]] = (p0 - p2) + 2 * p3;
            out[br[k + 3]] = (p0 - p2) - 2 * p3;
        }
    }

    // Multiplies each element by 1 / N (integers truncate towards zero).
    void Scale(T* data) const {
        for (int i = 0; i < m_length; ++i)
            data[i] = std::is_integral_v<T> ? static_cast<T>(data[i] / m_length)
                                            : static_cast<T>(data[i] * (T(1) / static_cast<T>(m_length)));
    }

private:
    static T FromReal(double v) { return std::is_integral_v<T> ? static_cast<T>(v * 256) : static_cast<T>(v); }
    // Cosine times value; fixed point divides the product by 256.
    static T Mul(T k, T v) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>((static_cast<int64_t>(k) * v) / 256);
        else
            return k * v;
    }
    static T Mul2(T k1, T v1, T k2, T v2) {
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>((static_cast<int64_t>(k1) * v1 + static_cast<int64_t>(k2) * v2) / 256);
        else
            return k1 * v1 + k2 * v2;
    }

    std::unique_ptr<int[]> m_bitReverse;
    std::unique_ptr<T[]> m_cosine;
    T m_halfRoot{};
    int m_length;
    int m_order = 0;
    std::unique_ptr<T[]> m_work;
};

// The system's one shared fixed-point transform of 128 samples (the DataMatrix reader's).
CFastTransform<int>& GetSharedFastTransform();
