#pragma once
// Minimisers of the recognition engine's calibration: bracketing, golden section, Brent's method
// (with and without the derivative), line minimisation, conjugate gradients (Polak-Ribiere),
// Powell's direction set, the downhill simplex and Hooke-Jeeves pattern search. Callbacks return 1
// on success; any other value ends the minimisation. Each minimiser returns 1 on success and 0 when
// a callback failed or its iteration limit was reached.

#include <cstdint>

using MinimiseFunction = int (*)(double x, double* value, void* user);
using MinimisePoint = int (*)(const double* x, int32_t n, double* value, void* user);
using MinimiseGradient = int (*)(const double* x, int32_t n, double* gradient, void* user);

// A bracketing triple: b lies between a and c and f(b) is below f(a) and f(c).
struct MinBracket {
    double a = 0, b = 0, c = 0;
    double fa = 0, fb = 0, fc = 0;
};

// Starts from a and b (the caller sets them) and searches downhill for a bracket.
int BracketMinimum(MinimiseFunction f, void* user, MinBracket* bracket);
int GoldenSection(MinimiseFunction f, void* user, const MinBracket& bracket, double tolerance, double* xmin,
                  double* fmin);
int BrentsMethod(MinimiseFunction f, void* user, const MinBracket& bracket, double tolerance, double* xmin,
                 double* fmin);
int BrentMinimiseWithDerivative(MinimiseFunction f, MinimiseFunction derivative, void* user,
                                const MinBracket& bracket, double tolerance, double* xmin, double* fmin);

// Minimise along direction from point; the point moves to the minimum and the direction becomes the
// step taken.
int LineMinimise(MinimisePoint f, void* user, int32_t n, double* point, double* direction, double* fmin);
int LineMinimiseWithDerivative(MinimisePoint f, MinimiseGradient gradient, void* user, int32_t n,
                               double* point, double* direction, double* fmin);
int ConjugateGradient(MinimisePoint f, MinimiseGradient gradient, void* user, int32_t n, double* point,
                      double tolerance, int32_t* iterations, double* fmin);
// directions: n x n, row k the k-th direction (updated).
int DirectionSet(MinimisePoint f, void* user, int32_t n, double* point, double* directions, double tolerance,
                 int32_t* iterations, double* fmin);
// The first simplex is the point and the point moved by step along each axis; the point becomes the
// best vertex.
int DownhillSimplex(MinimisePoint f, void* user, int32_t n, double* point, double step, double tolerance,
                    int32_t* evaluations, double* fmin);
int PatternSearch(MinimisePoint f, void* user, int32_t n, double* point, double step, double reduction,
                  double accuracy, int32_t* iterations, double* fmin);
