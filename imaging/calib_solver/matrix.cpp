/*
 * Dense linear algebra for the calibration solvers, built on one unrolled dot product and one
 * allocator. Each routine takes borrowed row-major inputs and returns a new block, so a chain such
 * as transpose, product, inverse, product leaves intermediates that CMatrixHolder has to free.
 * MatPseudoInverse is that chain, and MatInverse does its elimination in a private copy. A null
 * input or a failed allocation gives null, and only the two inverting routines can also say why
 * through status.
 */
#include "imaging/calib_solver/matrix.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Sum of a[i]·b[i·stride], four terms per step.
double Inner(const double* a, const double* b, int n, int stride) {
    // The four partial sums are independent of each other. Regrouping them changes the rounding,
    // so results may then differ in the last bits.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[static_cast<size_t>(i) * stride];
        s1 += a[i + 1] * b[static_cast<size_t>(i + 1) * stride];
        s2 += a[i + 2] * b[static_cast<size_t>(i + 2) * stride];
        s3 += a[i + 3] * b[static_cast<size_t>(i + 3) * stride];
    }
    // Takes the last n mod 4 terms: for n = 7 one step of four ran above and three terms are left.
    for (; i < n; ++i)
        s0 += a[i] * b[static_cast<size_t>(i) * stride];
    return (s0 + s1) + (s2 + s3);
}

} // namespace

double* MatAlloc(int rows, int cols) {
    if (rows <= 0 || cols <= 0)
        return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(double);
    if (bytes > (uint64_t{1} << 31))
        return nullptr;
    // The memory is not cleared, so the caller must write every element before reading it.
    return static_cast<double*>(std::malloc(static_cast<size_t>(bytes)));
}

void MatFree(double* m) { std::free(m); }

double* MatMultiply(int rows, int inner, int cols, const double* a, const double* b) {
    if (!a || !b || inner <= 0)
        return nullptr;
    double* c = MatAlloc(rows, cols);
    if (!c)
        return nullptr;
    // Row i of A is contiguous, while column j of B starts at b + j and advances by cols.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            c[static_cast<size_t>(i) * cols + j] = Inner(a + static_cast<size_t>(i) * inner, b + j, inner, cols);
    return c;
}

double* MatTranspose(int rows, int cols, const double* a) {
    if (!a)
        return nullptr;
    double* t = MatAlloc(cols, rows);
    if (!t)
        return nullptr;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            t[static_cast<size_t>(j) * rows + i] = a[static_cast<size_t>(i) * cols + j];
    return t;
}

double* MatSubtract(int rows, int cols, const double* a, const double* b) {
    if (!a || !b)
        return nullptr;
    double* c = MatAlloc(rows, cols);
    if (!c)
        return nullptr;
    for (size_t i = 0, n = static_cast<size_t>(rows) * cols; i < n; ++i)
        c[i] = a[i] - b[i];
    return c;
}

double* MatInverse(int n, const double* a, int* status) {
    if (!a)
        return nullptr;
    const int w = 2 * n;
    // The holder frees the work area on every exit, but inverse is a bare pointer and needs its
    // own MatFree on each failure path.
    CMatrixHolder work(MatAlloc(n, w));
    double* inverse = MatAlloc(n, n);
    if (!work || !inverse) {
        MatFree(inverse);
        if (status)
            *status = matrix_status::kMemoryShort;
        return nullptr;
    }
    double* m = work.get();
    // Builds A with the identity to its right; the row operations that turn the left half into the
    // identity turn the right half into the inverse.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < w; ++j)
            m[static_cast<size_t>(i) * w + j] = j < n ? a[static_cast<size_t>(i) * n + j] : (j - n == i ? 1.0 : 0.0);
    auto at = [&](int r, int c) -> double& { return m[static_cast<size_t>(r) * w + c]; };
    for (int j = 0; j < n; ++j) {
        int pivotRow = j;
        for (int r = j + 1; r < n; ++r)
            if (std::fabs(at(r, j)) > std::fabs(at(pivotRow, j)))
                pivotRow = r;
        const double pivot = at(pivotRow, j);
        // A NaN pivot counts as singular too: nothing sound can follow from it.
        if (pivot == 0.0 || std::isnan(pivot)) {
            MatFree(inverse);
            if (status)
                *status = matrix_status::kSingular;
            return nullptr;
        }
        if (pivotRow != j)
            for (int c = 0; c < w; ++c)
                std::swap(at(j, c), at(pivotRow, c));
        // From the last column down to j, so that the multipliers in column j and the pivot
        // itself change last.
        for (int c = w - 1; c >= j; --c) {
            at(j, c) /= pivot;
            for (int r = 0; r < n; ++r)
                if (r != j)
                    at(r, c) -= at(r, j) * at(j, c);
        }
    }
    for (int i = 0; i < n; ++i)
        std::memcpy(inverse + static_cast<size_t>(i) * n, &at(i, n), sizeof(double) * n);
    return inverse;
}

double* MatPseudoInverse(int rows, int cols, const double* a, int* status) {
    if (!a)
        return nullptr;
    CMatrixHolder at(MatTranspose(rows, cols, a));
    if (!at) {
        if (status)
            *status = matrix_status::kMemoryShort;
        return nullptr;
    }
    // The system shrinks to cols × cols: 50 points with 5 unknowns invert a 5 × 5 matrix.
    CMatrixHolder normal(MatMultiply(cols, rows, cols, at.get(), a));
    if (!normal) {
        if (status)
            *status = matrix_status::kMemoryShort;
        return nullptr;
    }
    CMatrixHolder inverse(MatInverse(cols, normal.get(), status));
    if (!inverse)
        return nullptr;
    // Running out of memory here gives null with status untouched, so a caller must test the
    // pointer and not status alone.
    return MatMultiply(cols, cols, rows, inverse.get(), at.get());
}
