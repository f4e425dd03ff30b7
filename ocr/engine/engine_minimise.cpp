/*
 * Finds minima of functions supplied as callbacks, in one variable and in several. The
 * one-variable searches start from a bracket, three points with the middle one lowest, which
 * BracketMinimum produces from two starting points. ConjugateGradient and DirectionSet reduce an
 * n-dimensional problem to such searches: LineView presents a line as a function of one variable,
 * and LineStep brackets, minimises and moves the point. DownhillSimplex and PatternSearch compare
 * function values directly and need neither brackets nor slopes. A callback reports success with
 * 1; another result ends the search with 0.
 */
#include "ocr/engine/engine_minimise.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The golden ratio: from 0 and 1 the first trial for the third point is 1 + 1.618034 = 2.618034.
constexpr double kGold = 1.618034;
// Caps a parabolic jump at 100 times the distance from b to c, since a nearly straight parabola
// puts its vertex very far away.
constexpr double kGrowLimit = 100.0;
constexpr double kTiny = 1e-20;
// The smaller golden-section share, 1 - 0.618034.
constexpr double kGoldenFraction = 0.381966;
// Added to the relative tolerance, which would otherwise vanish for a minimum at 0.
constexpr double kZeps = 1e-10;
constexpr int kBrentIterations = 100;
// Bracketing has no limit of its own; this keeps a function without a minimum from running forever.
constexpr int kBracketSteps = 10000;

// Only the size of magnitude counts. A sign of zero is taken as positive, so a nonzero magnitude
// gives a nonzero result that can serve as a step or a divisor.
double WithSign(double magnitude, double sign) {
    return sign >= 0 ? std::fabs(magnitude) : -std::fabs(magnitude);
}

// A line through a point of a multi-dimensional function, as a function of one variable.
struct LineView {
    MinimisePoint f;
    MinimiseGradient gradient;
    void* user;
    int32_t n;
    // Borrowed from the caller; LineStep changes both arrays only after the search along the line
    // has ended.
    const double* point;
    const double* direction;
    // Scratch for the trial point and its gradient, sized before the search; grad stays empty when
    // LineMinimise builds the view.
    std::vector<double> at, grad;
};

int AlongLine(double t, double* value, void* raw) {
    LineView& line = *static_cast<LineView*>(raw);
    for (int32_t i = 0; i < line.n; ++i)
        line.at[size_t(i)] = line.point[i] + t * line.direction[i];
    return line.f(line.at.data(), line.n, value, line.user);
}

// The slope along the line is the gradient's dot product with the direction: gradient (2, 4) and
// direction (1, -1) give -2.
int SlopeAlongLine(double t, double* value, void* raw) {
    LineView& line = *static_cast<LineView*>(raw);
    for (int32_t i = 0; i < line.n; ++i)
        line.at[size_t(i)] = line.point[i] + t * line.direction[i];
    if (line.gradient(line.at.data(), line.n, line.grad.data(), line.user) != 1)
        return 0;
    double slope = 0;
    for (int32_t i = 0; i < line.n; ++i)
        slope += line.grad[size_t(i)] * line.direction[i];
    *value = slope;
    return 1;
}

// Searches from t = 0 with t = 1, the full direction, as the second point. On success direction
// becomes the step really taken and point has moved by it: with xmin 0.5, direction (2, 4) turns
// into (1, 2). On failure both stay as they were. DirectionSet relies on the scaled direction.
int LineStep(LineView& line, bool withDerivative, double* point, double* direction, double* fmin) {
    MinBracket bracket;
    bracket.a = 0;
    bracket.b = 1;
    if (!BracketMinimum(AlongLine, &line, &bracket))
        return 0;
    double xmin = 0;
    const int ok = withDerivative ? BrentMinimiseWithDerivative(AlongLine, SlopeAlongLine, &line, bracket,
                                                                2e-4, &xmin, fmin)
                                  : BrentsMethod(AlongLine, &line, bracket, 2e-4, &xmin, fmin);
    if (!ok)
        return 0;
    for (int32_t i = 0; i < line.n; ++i) {
        direction[i] *= xmin;
        point[i] += direction[i];
    }
    return 1;
}

} // namespace

// Expects two distinct starting points in a and b. On success b lies between a and c, with fb no
// higher than fa and fc; a may be larger than c, so users of the bracket must not assume ascending
// order. Returns 0 when the callback fails, c runs off to infinity or the step limit is reached.
int BracketMinimum(MinimiseFunction f, void* user, MinBracket* br) {
    double& a = br->a;
    double& b = br->b;
    double& c = br->c;
    double& fa = br->fa;
    double& fb = br->fb;
    double& fc = br->fc;
    if (f(a, &fa, user) != 1 || f(b, &fb, user) != 1)
        return 0;
    // Makes a to b the downhill direction, so that c is sought beyond b.
    if (fb > fa) {
        std::swap(a, b);
        std::swap(fa, fb);
    }
    c = b + kGold * (b - a);
    if (f(c, &fc, user) != 1)
        return 0;
    // Worked through for (t - 3)^2 from 0 and 1: c is 2.618 and still lower than b, and the
    // parabola's vertex is u = 3, beyond c. It is lower again, so another golden step to 3.618
    // follows, and the shift leaves the bracket 2.618, 3, 3.618.
    for (int step = 0; fb > fc; ++step) {
        if (step >= kBracketSteps || !std::isfinite(c))
            return 0;
        // Parabola through the three points; its vertex u is tried first.
        const double r = (b - a) * (fb - fc);
        // When q and r are nearly equal the points lie almost on a straight line; kTiny then keeps
        // the divisor away from zero.
        const double q = (b - c) * (fb - fa);
        double u =
            b - ((b - c) * q - (b - a) * r) / (2.0 * WithSign(std::max(std::fabs(q - r), kTiny), q - r));
        const double far = b + kGrowLimit * (c - b);
        double fu = 0;
        if ((b - u) * (u - c) > 0) {
            if (f(u, &fu, user) != 1)
                return 0;
            // u lies between b and c and below both, so b, u, c is already a bracket.
            if (fu < fc) {
                a = b;
                b = u;
                fa = fb;
                fb = fu;
                return 1;
            }
            // u is higher than b, so a, b, u is a bracket.
            if (fu > fb) {
                c = u;
                fc = fu;
                return 1;
            }
            // The parabola helped neither way, so the search goes on past c by a golden step.
            u = c + kGold * (c - b);
            if (f(u, &fu, user) != 1)
                return 0;
        } else if ((c - u) * (u - far) > 0) {
            if (f(u, &fu, user) != 1)
                return 0;
            // Still falling at u: move b and c up and probe further out, so that the shift below
            // ends with three fresh points.
            if (fu < fc) {
                b = c;
                c = u;
                u = c + kGold * (c - b);
                fb = fc;
                fc = fu;
                if (f(u, &fu, user) != 1)
                    return 0;
            }
        } else if ((u - far) * (far - c) >= 0) {
            u = far;
            if (f(u, &fu, user) != 1)
                return 0;
        } else {
            u = c + kGold * (c - b);
            if (f(u, &fu, user) != 1)
                return 0;
        }
        // Drops the oldest point; b and c stay the two furthest but one, and the loop ends once
        // the function stops falling.
        a = b;
        b = c;
        c = u;
        fa = fb;
        fb = fc;
        fc = fu;
    }
    return 1;
}

// Needs a bracket with b between a and c. Each step costs one evaluation and cuts the interval to
// about 0.618 of its length, until it is small relative to the inner points. xmin and fmin are
// written only on success.
int GoldenSection(MinimiseFunction f, void* user, const MinBracket& br, double tolerance, double* xmin,
                  double* fmin) {
    const double R = 0.618034, C = 0.381966;
    double x0 = br.a, x3 = br.c, x1, x2;
    // The new inner point goes into the longer part: for 0, 1, 3 the inner points become 1 and 1 +
    // 0.381966 * 2 = 1.763932.
    if (std::fabs(br.c - br.b) > std::fabs(br.b - br.a)) {
        x1 = br.b;
        x2 = br.b + C * (br.c - br.b);
    } else {
        x2 = br.b;
        x1 = br.b - C * (br.b - br.a);
    }
    double f1, f2;
    if (f(x1, &f1, user) != 1 || f(x2, &f2, user) != 1)
        return 0;
    for (int step = 0; std::fabs(x3 - x0) > tolerance * (std::fabs(x1) + std::fabs(x2)); ++step) {
        if (step >= kBracketSteps)
            return 0;
        // The lower inner point stays inside and its value is reused, so only the other one has to
        // be evaluated.
        if (f2 < f1) {
            x0 = x1;
            x1 = x2;
            x2 = R * x2 + C * x3;
            f1 = f2;
            if (f(x2, &f2, user) != 1)
                return 0;
        } else {
            x3 = x2;
            x2 = x1;
            x1 = R * x1 + C * x0;
            f2 = f1;
            if (f(x1, &f1, user) != 1)
                return 0;
        }
    }
    if (f1 < f2) {
        *xmin = x1;
        *fmin = f1;
    } else {
        *xmin = x2;
        *fmin = f2;
    }
    return 1;
}

// Combines parabolic steps with golden-section steps. x is the best point so far, w the second
// best and v the earlier w; a and b enclose the minimum in ascending order, whichever way the
// bracket ran.
int BrentsMethod(MinimiseFunction f, void* user, const MinBracket& br, double tolerance, double* xmin,
                 double* fmin) {
    double a = std::min(br.a, br.c), b = std::max(br.a, br.c);
    double x = br.b, w = br.b, v = br.b;
    double fx;
    if (f(x, &fx, user) != 1)
        return 0;
    double fw = fx, fv = fx;
    // d is the latest step and e the one before it; with e at 0 the first pass has to be a golden
    // one.
    double d = 0, e = 0;
    for (int iteration = 0; iteration < kBrentIterations; ++iteration) {
        const double middle = 0.5 * (a + b);
        const double tol1 = tolerance * std::fabs(x) + kZeps, tol2 = 2.0 * tol1;
        // Met only when x is close to both ends: the distance from x to the further end is at most
        // tol2.
        if (std::fabs(x - middle) <= tol2 - 0.5 * (b - a)) {
            *xmin = x;
            *fmin = fx;
            return 1;
        }
        bool golden = true;
        if (std::fabs(e) > tol1) {
            // Parabolic step through x, w and v, taken when it falls inside and shrinks enough.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0)
                p = -p;
            q = std::fabs(q);
            const double previous = e;
            e = d;
            // Turned down when the step is not shorter than half the step before last, or when it
            // leaves the interval. A q of 0 fails the first test too, before p / q is reached.
            if (!(std::fabs(p) >= std::fabs(0.5 * q * previous) || p <= q * (a - x) || p >= q * (b - x))) {
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2)
                    d = WithSign(tol1, middle - x);
                golden = false;
            }
        }
        if (golden) {
            // Steps into the longer part: with a = 0, x = 1 and b = 3, e is 2 and u becomes
            // 1.763932.
            e = x >= middle ? a - x : b - x;
            d = kGoldenFraction * e;
        }
        // Points closer than tol1 to x are not evaluated, as their values would hardly differ from
        // fx.
        const double u = std::fabs(d) >= tol1 ? x + d : x + WithSign(tol1, d);
        double fu;
        if (f(u, &fu, user) != 1)
            return 0;
        // A better u takes over as x and the old x becomes an end of the interval; otherwise u
        // itself becomes the end on its side.
        if (fu <= fx) {
            (u >= x ? a : b) = x;
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            (u < x ? a : b) = u;
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    *xmin = x;
    *fmin = fx;
    // Out of iterations: the best point is delivered, but the 0 makes LineStep leave its point
    // unmoved.
    return 0;
}

// Works as BrentsMethod does, but the sign of the slope at x tells which side holds the minimum,
// and secants through the slopes replace the parabola.
int BrentMinimiseWithDerivative(MinimiseFunction f, MinimiseFunction derivative, void* user,
                                const MinBracket& br, double tolerance, double* xmin, double* fmin) {
    double a = std::min(br.a, br.c), b = std::max(br.a, br.c);
    double x = br.b, w = br.b, v = br.b;
    double fx, dx;
    if (f(x, &fx, user) != 1 || derivative(x, &dx, user) != 1)
        return 0;
    double fw = fx, fv = fx, dw = dx, dv = dx;
    double d = 0, e = 0;
    for (int iteration = 0; iteration < kBrentIterations; ++iteration) {
        const double middle = 0.5 * (a + b);
        const double tol1 = tolerance * std::fabs(x) + kZeps, tol2 = 2.0 * tol1;
        if (std::fabs(x - middle) <= tol2 - 0.5 * (b - a)) {
            *xmin = x;
            *fmin = fx;
            return 1;
        }
        if (std::fabs(e) > tol1) {
            // Secant steps from the derivatives at w and v; the acceptable one that is smaller.
            double d1 = 2.0 * (b - a), d2 = d1;
            // Equal slopes have no secant; the preset step of twice the interval then lands
            // outside and is refused below. For (t - 3)^2 with x = 2 and w = 1 the slopes are -2
            // and -4, and d1 = 1 leads straight to 3.
            if (dw != dx)
                d1 = (w - x) * dx / (dx - dw);
            if (dv != dx)
                d2 = (v - x) * dx / (dx - dv);
            const double u1 = x + d1, u2 = x + d2;
            // Acceptable means strictly inside the interval and downhill from x.
            const bool ok1 = (a - u1) * (u1 - b) > 0 && dx * d1 <= 0;
            const bool ok2 = (a - u2) * (u2 - b) > 0 && dx * d2 <= 0;
            const double previous = e;
            e = d;
            if (ok1 || ok2) {
                if (ok1 && ok2)
                    d = std::fabs(d1) < std::fabs(d2) ? d1 : d2;
                else
                    d = ok1 ? d1 : d2;
                // A secant step longer than half the step before last gives way to bisection,
                // which keeps the interval shrinking.
                if (std::fabs(d) <= std::fabs(0.5 * previous)) {
                    const double u = x + d;
                    if (u - a < tol2 || b - u < tol2)
                        d = WithSign(tol1, middle - x);
                } else {
                    e = dx >= 0 ? a - x : b - x;
                    d = 0.5 * e;
                }
            } else {
                e = dx >= 0 ? a - x : b - x;
                d = 0.5 * e;
            }
        } else {
            // A rising slope puts the minimum to the left of x, a falling one to the right; the
            // step halves that part.
            e = dx >= 0 ? a - x : b - x;
            d = 0.5 * e;
        }
        double u, fu;
        if (std::fabs(d) >= tol1) {
            u = x + d;
            if (f(u, &fu, user) != 1)
                return 0;
        } else {
            u = x + WithSign(tol1, d);
            if (f(u, &fu, user) != 1)
                return 0;
            if (fu > fx) { // the minimum step goes uphill: done
                *xmin = x;
                *fmin = fx;
                return 1;
            }
        }
        double du;
        if (derivative(u, &du, user) != 1)
            return 0;
        // Values and slopes move together, because the next secants pair each point with its own
        // slope.
        if (fu <= fx) {
            (u >= x ? a : b) = x;
            v = w;
            fv = fw;
            dv = dw;
            w = x;
            fw = fx;
            dw = dx;
            x = u;
            fx = fu;
            dx = du;
        } else {
            (u < x ? a : b) = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                dv = dw;
                w = u;
                fw = fu;
                dw = du;
            } else if (fu < fv || v == x || v == w) {
                v = u;
                fv = fu;
                dv = du;
            }
        }
    }
    *xmin = x;
    *fmin = fx;
    return 0;
}

int LineMinimise(MinimisePoint f, void* user, int32_t n, double* point, double* direction, double* fmin) {
    LineView line{f, nullptr, user, n, point, direction, std::vector<double>(static_cast<size_t>(n)), {}};
    return LineStep(line, false, point, direction, fmin);
}

int LineMinimiseWithDerivative(MinimisePoint f, MinimiseGradient gradient, void* user, int32_t n,
                               double* point, double* direction, double* fmin) {
    LineView line{f,
                  gradient,
                  user,
                  n,
                  point,
                  direction,
                  std::vector<double>(static_cast<size_t>(n)),
                  std::vector<double>(static_cast<size_t>(n))};
    return LineStep(line, true, point, direction, fmin);
}

// point moves with each line search, so after a 0 it holds the last completed step. iterations
// counts from 1.
int ConjugateGradient(MinimisePoint f, MinimiseGradient gradient, void* user, int32_t n, double* point,
                      double tolerance, int32_t* iterations, double* fmin) {
    constexpr int kMaxIterations = 200;
    constexpr double kEps = 1e-10;
    std::vector<double> g(static_cast<size_t>(n)), h(static_cast<size_t>(n)), xi(static_cast<size_t>(n));
    double fp;
    if (f(point, n, &fp, user) != 1 || gradient(point, n, xi.data(), user) != 1)
        return 0;
    for (int32_t j = 0; j < n; ++j) {
        // g is the negative gradient, h the conjugate direction, and xi serves in turn as gradient
        // and as search direction.
        g[size_t(j)] = -xi[size_t(j)];
        xi[size_t(j)] = h[size_t(j)] = g[size_t(j)];
    }
    for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
        *iterations = iteration;
        if (!LineMinimiseWithDerivative(f, gradient, user, n, point, xi.data(), fmin))
            return 0;
        // A relative test on the gain of one line search; kEps lets it pass when both values are
        // 0.
        if (2.0 * std::fabs(*fmin - fp) <= tolerance * (std::fabs(*fmin) + std::fabs(fp) + kEps))
            return 1;
        fp = *fmin;
        if (gradient(point, n, xi.data(), user) != 1)
            return 0;
        double gg = 0, dgg = 0;
        for (int32_t j = 0; j < n; ++j) {
            gg += g[size_t(j)] * g[size_t(j)];
            // g still holds the old negative gradient, so the sum is new minus old. Old gradient
            // (3, 4) and new (4, -3) give dgg = 25, gg = 25 and gamma = 1.
            dgg += (xi[size_t(j)] + g[size_t(j)]) * xi[size_t(j)]; // Polak-Ribiere
        }
        // The preceding gradient was zero, so there is no direction left and gamma could not be
        // formed.
        if (gg == 0)
            return 1;
        const double gamma = dgg / gg;
        for (int32_t j = 0; j < n; ++j) {
            g[size_t(j)] = -xi[size_t(j)];
            xi[size_t(j)] = h[size_t(j)] = g[size_t(j)] + gamma * h[size_t(j)];
        }
    }
    return 0;
}

// Minimises without slopes along each row of directions in turn. directions is an n by n matrix
// stored by rows, filled by the caller with independent directions, and is changed in place.
int DirectionSet(MinimisePoint f, void* user, int32_t n, double* point, double* directions, double tolerance,
                 int32_t* iterations, double* fmin) {
    constexpr int kMaxIterations = 200;
    constexpr double kSmall = 1e-25;
    std::vector<double> start(point, point + n), extrapolated(static_cast<size_t>(n)),
        direction(static_cast<size_t>(n));
    if (f(point, n, fmin, user) != 1)
        return 0;
    for (int iteration = 1;; ++iteration) {
        *iterations = iteration;
        const double fStart = *fmin;
        int32_t biggest = 0;
        double biggestDrop = 0;
        for (int32_t i = 0; i < n; ++i) {
            // LineMinimise scales the direction it is given, so it gets a copy and the matrix row
            // stays as it is.
            for (int32_t j = 0; j < n; ++j)
                direction[size_t(j)] = directions[size_t(i) * size_t(n) + size_t(j)];
            const double before = *fmin;
            if (!LineMinimise(f, user, n, point, direction.data(), fmin))
                return 0;
            if (before - *fmin > biggestDrop) {
                biggestDrop = before - *fmin;
                biggest = i;
            }
        }
        if (2.0 * (fStart - *fmin) <= tolerance * (std::fabs(fStart) + std::fabs(*fmin)) + kSmall)
            return 1;
        if (iteration >= kMaxIterations)
            return 0;
        for (int32_t j = 0; j < n; ++j) {
            // Looks as far again along the round's overall move: from (1, 1) to (2, 3) gives the
            // trial (3, 5) and the direction (1, 2).
            extrapolated[size_t(j)] = 2.0 * point[j] - start[size_t(j)];
            direction[size_t(j)] = point[j] - start[size_t(j)];
            start[size_t(j)] = point[j];
        }
        double fExtrapolated;
        if (f(extrapolated.data(), n, &fExtrapolated, user) != 1)
            return 0;
        if (fExtrapolated < fStart) {
            // Negative when one direction made most of the gain. With fStart 10, fmin 4 and
            // fExtrapolated 3, a biggest drop of 2 gives 62 and keeps the set, while a drop of 5
            // gives -235 and replaces a row.
            const double t = 2.0 * (fStart - 2.0 * *fmin + fExtrapolated) * (fStart - *fmin - biggestDrop) *
                                 (fStart - *fmin - biggestDrop) -
                             biggestDrop * (fStart - fExtrapolated) * (fStart - fExtrapolated);
            if (t < 0) {
                // The overall step becomes a direction, replacing the one of the biggest drop.
                if (!LineMinimise(f, user, n, point, direction.data(), fmin))
                    return 0;
                for (int32_t j = 0; j < n; ++j) {
                    // The last row fills the gap and the new direction becomes the last row; this
                    // also holds when the biggest drop was in the last row.
                    directions[size_t(biggest) * size_t(n) + size_t(j)] =
                        directions[size_t(n - 1) * size_t(n) + size_t(j)];
                    directions[size_t(n - 1) * size_t(n) + size_t(j)] = direction[size_t(j)];
                }
            }
        }
    }
}

// Moves n + 1 vertices towards the minimum; n must be at least 1. point is written only at the
// end, so a failing callback leaves it alone, while running out of evaluations delivers the best
// vertex with a 0.
int DownhillSimplex(MinimisePoint f, void* user, int32_t n, double* point, double step, double tolerance,
                    int32_t* evaluations, double* fmin) {
    constexpr int kMaxEvaluations = 5000;
    constexpr double kSmall = 1e-10;
    const size_t cols = size_t(n), vertices = size_t(n) + 1;
    std::vector<double> simplex(vertices * cols), values(vertices), sum(cols), trial(cols);
    *evaluations = 0;
    for (size_t v = 0; v < vertices; ++v) {
        // Vertex 0 is the start itself, and each further vertex is offset by step along one axis.
        for (size_t j = 0; j < cols; ++j)
            simplex[v * cols + j] = point[j] + (v > 0 && j == v - 1 ? step : 0.0);
        if (f(&simplex[v * cols], n, &values[v], user) != 1)
            return 0;
        ++*evaluations;
    }
    auto sums = [&] {
        for (size_t j = 0; j < cols; ++j) {
            sum[j] = 0;
            for (size_t v = 0; v < vertices; ++v)
                sum[j] += simplex[v * cols + j];
        }
    };
    // Moves the worst vertex through the opposite face by factor; keeps it when better.
    auto tryMove = [&](size_t worst, double factor, double* value) {
        // Equals (1 - factor) * centre + factor * worst, with the centre taken over the other
        // vertices. For centre 4 and worst 1, factor -1 gives 7; factor 2 then stretches 7 to 10.
        const double f1 = (1.0 - factor) / double(n), f2 = f1 - factor;
        for (size_t j = 0; j < cols; ++j)
            trial[j] = sum[j] * f1 - simplex[worst * cols + j] * f2;
        if (f(trial.data(), n, value, user) != 1)
            return false;
        ++*evaluations;
        if (*value < values[worst]) {
            values[worst] = *value;
            for (size_t j = 0; j < cols; ++j) {
                // Keeps the column sums in step with the simplex without adding up all vertices
                // again.
                sum[j] += trial[j] - simplex[worst * cols + j];
                simplex[worst * cols + j] = trial[j];
            }
        }
        return true;
    };
    sums();
    int ok = 0;
    for (;;) {
        size_t best = 0, worst, next;
        // next is the second-worst vertex, the yardstick for whether a reflected point would
        // remain the worst.
        worst = values[0] > values[1] ? (next = 1, 0) : (next = 0, 1);
        for (size_t v = 0; v < vertices; ++v) {
            if (values[v] <= values[best])
                best = v;
            if (values[v] > values[worst]) {
                next = worst;
                worst = v;
            } else if (values[v] > values[next] && v != worst) {
                next = v;
            }
        }
        const double spread = 2.0 * std::fabs(values[worst] - values[best]) /
                              (std::fabs(values[worst]) + std::fabs(values[best]) + kSmall);
        if (spread < tolerance) {
            ok = 1;
            std::copy(&simplex[best * cols], &simplex[best * cols] + cols, point);
            *fmin = values[best];
            break;
        }
        if (*evaluations >= kMaxEvaluations) {
            std::copy(&simplex[best * cols], &simplex[best * cols] + cols, point);
            *fmin = values[best];
            break;
        }
        double value;
        if (!tryMove(worst, -1.0, &value))
            return 0;
        // The reflection beat the best vertex, so try going twice as far the same way.
        if (value <= values[best]) {
            if (!tryMove(worst, 2.0, &value))
                return 0;
        } else if (value >= values[next]) {
            // Still no better than the second worst: pull the vertex halfway to the centre and, if
            // even that gains nothing, shrink the simplex.
            const double saved = values[worst];
            if (!tryMove(worst, 0.5, &value))
                return 0;
            if (value >= saved) {
                // Shrink every vertex halfway towards the best.
                for (size_t v = 0; v < vertices; ++v) {
                    if (v == best)
                        continue;
                    for (size_t j = 0; j < cols; ++j)
                        simplex[v * cols + j] = 0.5 * (simplex[v * cols + j] + simplex[best * cols + j]);
                    if (f(&simplex[v * cols], n, &values[v], user) != 1)
                        return 0;
                    ++*evaluations;
                }
                // The shrink changed the vertices directly, so the sums used by tryMove must be
                // rebuilt.
                sums();
            }
        }
    }
    return ok;
}

// Needs a reduction below 1, as the steps otherwise do not shrink below accuracy. Pattern moves
// count as iterations too.
int PatternSearch(MinimisePoint f, void* user, int32_t n, double* point, double step, double reduction,
                  double accuracy, int32_t* iterations, double* fmin) {
    constexpr int kMaxIterations = 4999;
    std::vector<double> steps(static_cast<size_t>(n)), base(point, point + n), trial(static_cast<size_t>(n)),
        previous(static_cast<size_t>(n));
    // Steps are relative to each coordinate: with step 0.1 a coordinate of 20 starts with 2, and a
    // coordinate of 0 with 0.1 itself.
    for (int32_t i = 0; i < n; ++i)
        steps[size_t(i)] = std::fabs(point[i] * step) > 0 ? std::fabs(point[i] * step) : step;
    double fBase;
    if (f(base.data(), n, &fBase, user) != 1)
        return 0;
    // Exploratory moves: +step, then -step, on each coordinate, keeping improvements.
    auto explore = [&](std::vector<double>& x, double& fx) {
        for (int32_t i = 0; i < n; ++i) {
            for (const double sign : {1.0, -1.0}) {
                const double kept = x[size_t(i)];
                x[size_t(i)] = kept + sign * steps[size_t(i)];
                double value;
                if (f(x.data(), n, &value, user) != 1)
                    return false;
                if (value < fx) {
                    fx = value;
                    break;
                }
                x[size_t(i)] = kept;
            }
        }
        return true;
    };
    int32_t iteration = 0;
    for (;; ++iteration) {
        *iterations = iteration;
        if (iteration >= kMaxIterations)
            break;
        bool small = true;
        for (double s : steps)
            small = small && s < accuracy;
        if (small)
            break;
        trial = base;
        double fTrial = fBase;
        if (!explore(trial, fTrial))
            return 0;
        const bool improved = fTrial < fBase;
        // Pattern moves along the improvement while they keep paying.
        while (fTrial < fBase) {
            previous = base;
            base = trial;
            fBase = fTrial;
            for (int32_t i = 0; i < n; ++i) {
                // Points each step the way the coordinate last moved, so explore tries that side
                // first and often saves an evaluation.
                steps[size_t(i)] = trial[size_t(i)] > previous[size_t(i)] ? std::fabs(steps[size_t(i)])
                                                                          : -std::fabs(steps[size_t(i)]);
                // Repeats the last move from the new base: from 1 to 3 leads to a trial at 5.
                trial[size_t(i)] = 2.0 * base[size_t(i)] - previous[size_t(i)];
            }
            if (f(trial.data(), n, &fTrial, user) != 1)
                return 0;
            if (!explore(trial, fTrial))
                return 0;
            if (++iteration >= kMaxIterations)
                break;
        }
        // Restores positive steps, which the comparison with accuracy depends on, and shortens
        // them only after a round without improvement.
        for (double& s : steps)
            s = improved ? std::fabs(s) : std::fabs(s) * reduction;
    }
    std::copy(base.begin(), base.end(), point);
    *fmin = fBase;
    // 1 means the steps fell below accuracy; at the iteration limit the best base is still
    // delivered, with 0.
    return iteration < kMaxIterations ? 1 : 0;
}
