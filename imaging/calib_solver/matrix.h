#pragma once
// Dense matrices of doubles for the calibration solvers: row-major, one heap block each, owned by
// the caller of the routine that made it and released with MatFree. Vectors have one column.
// Every routine answers null (or leaves its outputs unwritten) instead of failing loudly.

namespace matrix_status {
constexpr int kMemoryShort = -1;
constexpr int kSingular = -2;
} // namespace matrix_status

double* MatAlloc(int rows, int cols);
void MatFree(double* m);
// A·B, rows × cols from A (rows × inner) and B (inner × cols).
double* MatMultiply(int rows, int inner, int cols, const double* a, const double* b);
double* MatTranspose(int rows, int cols, const double* a);
double* MatSubtract(int rows, int cols, const double* a, const double* b);
// Gauss-Jordan with partial pivoting; status -2 for a singular matrix, -1 on no memory (left
// untouched on success and when A is missing).
double* MatInverse(int n, const double* a, int* status);
// (AᵀA)⁻¹Aᵀ, cols × rows.
double* MatPseudoInverse(int rows, int cols, const double* a, int* status);

// Frees a matrix when the scope ends.
class CMatrixHolder {
public:
    explicit CMatrixHolder(double* m = nullptr) : data(m) {}
    ~CMatrixHolder() { MatFree(data); }
    CMatrixHolder(const CMatrixHolder&) = delete;
    CMatrixHolder& operator=(const CMatrixHolder&) = delete;
    void Reset(double* m) {
        MatFree(data);
        data = m;
    }
    double* get() const { return data; }
    explicit operator bool() const { return data != nullptr; }
    double& operator[](int i) const { return data[i]; }

private:
    double* data;
};
