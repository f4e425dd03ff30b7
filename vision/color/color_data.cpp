/*
 * Keeps the statistics of a colour, derives its Lab values, chroma and hue, and measures how far a
 * sample lies from it. Init creates the records for the mode; after the means are filled,
 * UpdateDerived has to run on both colours before the Lab and CMC metrics, which read just the
 * derived values. In Distance this object is the reference and the argument the sample. Results
 * are scaled integers: Lab, chroma and hue times 100, RGB differences with 10000 for the full 255
 * levels. Some metrics also store results in the reference, which is why they are not const.
 */
#include "vision/color/color_data.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/pixel/pixel_math.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Float to integer conversions truncate; values beyond int32 saturate instead of being undefined.
int32_t Trunc(double v) {
    // Only NaN differs from itself. It would pass both range tests below and reach the cast, so it
    // is answered with 0 here.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Half away from zero.
int32_t RoundHalfAway(double v) {
    // Trunc cuts toward zero, so the offset has to carry the sign: -2.5 becomes -3, and -2.4
    // becomes -2.9 and then -2.
    return Trunc(v > 0 ? v + 0.5 : v - 0.5);
}

// Integer square root of a non-negative double sum, truncated first.
int32_t SqrtOfSum(double sum) {
    return IntSqrt(Trunc(sum));
}

constexpr double kRgbScale = 10000.0 / 255.0;

} // namespace

CColorData::CColorData() {
    m_objectType = 0; // global data kind of a colour
    Clear();
}

void CColorData::Clear() {
    greyStats.reset();
    redStats.reset();
    greenStats.reset();
    blueStats.reset();
    // -1 stands for "not computed"; NormalisedRgbDistance relies on it for vectorLength. The
    // colour mode, id and name survive a Clear.
    labL = labA = labB = chroma = hue = -1;
    pixelCount = modeCount = vectorLength = -1;
    deltaL = deltaA = deltaB = deltaC = deltaH = deltaE = deltaCmc = -1;
    enabled = true;
    failed = false;
    valid = false;
}

bool CColorData::HasModeRecords() const {
    return colorMode ? (redStats && greenStats && blueStats) : static_cast<bool>(greyStats);
}

void CColorData::Init(uint8_t mode, int32_t number) {
    Clear();
    colorMode = mode;
    // The mode has to be 0 or 1. With 2, a grey record would be made while HasModeRecords looks
    // for three colour records, and the colour would end up invalid.
    if (colorMode == 1) {
        redStats.reset(new (std::nothrow) CChannelStatistics());
        greenStats.reset(new (std::nothrow) CChannelStatistics());
        blueStats.reset(new (std::nothrow) CChannelStatistics());
    } else {
        greyStats.reset(new (std::nothrow) CChannelStatistics());
    }
    if (HasModeRecords()) {
        valid = true;
    } else {
        // All or nothing: if one of three allocations failed, the others are dropped too.
        greyStats.reset();
        redStats.reset();
        greenStats.reset();
        blueStats.reset();
    }
    // Zero and above set id and name, -1 empties the name, and lower values such as the -2 used
    // for copying and reading leave both alone.
    if (number >= 0)
        SetId(number);
    else if (number == -1)
        m_name = "";
}

void CColorData::SetId(int32_t number) {
    // Replaces any earlier name: number 7 gives "C7".
    m_id = number;
    char text[16];
    std::snprintf(text, sizeof text, "C%d", number);
    m_name = text;
}

bool CColorData::CopyFrom(const CColorData& other, bool copyName) {
    // Tested before Init, which would clear this object's failed flag.
    if (failed || other.failed)
        return false;
    Init(other.colorMode, -2);
    valid = other.valid;
    if (copyName)
        m_name = other.m_name;
    if (greyStats && other.greyStats)
        *greyStats = *other.greyStats;
    for (int i = 0; i < 3; ++i)
        if (Channel(i) && other.Channel(i))
            *Channel(i) = *other.Channel(i);
    // The deltas are not copied. They belong to one comparison and stay at the -1 that Init gave
    // them.
    pixelCount = other.pixelCount;
    modeCount = other.modeCount;
    vectorLength = other.vectorLength;
    labL = other.labL;
    labA = other.labA;
    labB = other.labB;
    chroma = other.chroma;
    hue = other.hue;
    enabled = other.enabled;
    return true;
}

void CColorData::ComputeXyzFromRgb() {
    if (colorMode != 1 || failed || !valid || !HasModeRecords())
        return;
    const double r = redStats->mean, g = greenStats->mean, b = blueStats->mean;
    // Each divisor is close to 255 times the sum of its row's factors, so white comes out near 1
    // in x, y and z, and equal channels give a and b near 0.
    const double x = (0.412453 * r + 0.35758 * g + 0.180423 * b) / 242.37;
    const double y = (0.212671 * r + 0.71516 * g + 0.072169 * b) / 255.0;
    const double z = (0.019334 * r + 0.119193 * g + 0.950227 * b) / 277.64;
    ComputeLab(x, y, z);
}

void CColorData::ComputeLab(double x, double y, double z) {
    // The CIE Lab curve: a cube root, with a straight line near black where the root would be too
    // steep.
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 0.13793103448275862; };
    // The usual factors 116, 500 and 200 appear times 100, so y = 1 gives a lightness of 10000.
    labL = Trunc(y > 0.008856 ? 11600.0 * std::cbrt(y) - 1600.0 : 90330.0 * y);
    labA = Trunc((f(x) - f(y)) * 50000.0);
    labB = Trunc((f(y) - f(z)) * 20000.0);
}

void CColorData::ComputeChromaHue() {
    const int64_t sq = static_cast<int64_t>(labA) * labA + static_cast<int64_t>(labB) * labB;
    if (sq <= INT32_MAX) {
        chroma = IntSqrt(static_cast<int32_t>(sq));
    } else {
        // The sum of squares does not fit IntSqrt's 32 bits, so the root is taken at a hundredth
        // of the scale, losing the last two digits. With a = 60000 and b = 0, 600 squared fits and
        // the result is 60000 again.
        const int64_t a = labA / 100, b = labB / 100;
        chroma = 100 * IntSqrt(static_cast<int32_t>(a * a + b * b));
    }
    // This factor, not 180/pi: stored hues were computed with it.
    double h = std::atan2(static_cast<double>(labB), static_cast<double>(labA)) * 57.295827908797776;
    // atan2 answers -180 to 180 degrees; negative angles move up a turn, so -90 becomes about 270
    // and is stored as about 27000.
    if (h < 0)
        h += 360.0;
    hue = Trunc(h * 100.0);
}

void CColorData::UpdateDerived() {
    if (colorMode != 1 || failed || !valid)
        return;
    // Lab first, since chroma and hue are computed from the new a and b. Grey colours never get
    // here and keep -1.
    ComputeXyzFromRgb();
    ComputeChromaHue();
}

int32_t CColorData::Distance(const CColorData& sample, int metric, uint8_t normalise, uint8_t useDeviation,
                             int32_t deviationWeight, int32_t intensityTolerance, int32_t* diff) {
    // Answered before diff is cleared, so on a mode mismatch the caller's diff keeps its old
    // contents.
    if (colorMode != sample.colorMode)
        return kModeMismatch;
    diff[0] = diff[1] = diff[2] = 0;
    // Grey colours land here whatever the metric. Normalising applies to colour alone and bypasses
    // the deviation blend.
    if (metric == 0 || colorMode != 1) {
        if (normalise && colorMode == 1)
            return NormalisedRgbDistance(sample, intensityTolerance, diff);
        const int32_t d = PlainRgbDistance(sample, diff);
        if (useDeviation != 1)
            return d;
        const int64_t v = DeviationDifference(sample);
        const int64_t w = deviationWeight;
        // The weight is a percentage. v is in thousandths of a level and is cut to hundredths
        // first: v = 2500, weight 30 and d = 400 give 75 + 280 = 355. The terms are 64-bit up to
        // the final cast.
        return static_cast<int32_t>(((v / 10) * w) / 100 + ((100 - w) * d) / 100);
    }
    switch (metric) {
    case 1:
        return LogDistance(sample, diff);
    case 2:
        return LabDistance(sample, diff);
    case 3:
        return CmcDistance(sample, 2.0, 1.0, diff);
    default:
        return 0;
    }
}

int32_t CColorData::PlainRgbDistance(const CColorData& s, int32_t* diff) const {
    if (failed || s.failed || !valid || !s.valid)
        return kInvalidDistance;
    if (colorMode != 1) {
        if (!s.greyStats || !greyStats)
            return 10000;
        const double e = (s.greyStats->mean - greyStats->mean) * 10000.0 / 255.0;
        // diff keeps the sign, sample minus reference, while the returned distance has none: a
        // sample 51 levels darker gives -2000 and 2000.
        diff[0] = RoundHalfAway(e);
        return Trunc(std::fabs(e) + 0.5);
    }
    if (!s.HasModeRecords() || !HasModeRecords())
        return kInvalidDistance;
    double e[3];
    for (int i = 0; i < 3; ++i) {
        e[i] = (s.Channel(i)->mean - Channel(i)->mean) * 10000.0 / 255.0;
        diff[i] = RoundHalfAway(e[i]);
    }
    // The 0.5 rounds the sum of squares, not the root.
    return SqrtOfSum(e[0] * e[0] + e[1] * e[1] + e[2] * e[2] + 0.5);
}

int32_t CColorData::NormalisedRgbDistance(const CColorData& s, int32_t tolerance, int32_t* diff) {
    if (failed || !valid || !HasModeRecords())
        return kInvalidDistance;
    if (!s.HasModeRecords())
        return kInvalidDistance;
    const double rR = redStats->mean, rG = greenStats->mean, rB = blueStats->mean;
    const double sR = s.redStats->mean, sG = s.greenStats->mean, sB = s.blueStats->mean;
    // Computed once and then kept, so code that changes the means has to renew vectorLength or set
    // it below zero, as Merge and Clear do.
    if (vectorLength < 0)
        vectorLength = SqrtOfSum(rR * rR + rG * rG + rB * rB + 0.5);
    const int32_t m = SqrtOfSum(sR * sR + sG * sG + sB * sB + 0.5);
    // Black has no direction to compare, and the reference length is a divisor below.
    if (vectorLength == 0 || m == 0)
        return 0;
    // Brightness difference in percent of the reference: lengths 200 and 170 give 15. A tolerance
    // of 100 accepts every difference.
    const int64_t p = static_cast<int64_t>(std::abs(vectorLength - m)) * 100 / vectorLength;
    double c[3];
    if (tolerance == 100 || p <= tolerance) {
        // Cross product over the reference length: how far the sample's direction lies from the
        // reference's, whatever its brightness.
        const double L = vectorLength;
        // In this branch diff receives the components of the cross product, not red, green and
        // blue differences. Reference (100, 0, 0) and sample (100, 10, 0) give 10 in the third
        // component, or 392 after scaling.
        c[0] = (rG * sB - rB * sG) / L;
        c[1] = (rB * sR - rR * sB) / L;
        c[2] = (rR * sG - rG * sR) / L;
    } else {
        // Brightness is too far apart to be ignored, so the plain channel differences count.
        c[0] = sR - rR;
        c[1] = sG - rG;
        c[2] = sB - rB;
    }
    double sum = 0;
    for (int i = 0; i < 3; ++i) {
        c[i] *= kRgbScale;
        diff[i] = RoundHalfAway(c[i]);
        sum += c[i] * c[i];
    }
    return SqrtOfSum(sum + 0.5);
}

int32_t CColorData::DeviationDifference(const CColorData& s) const {
    // Distance blends this 10000 like a real value: it counts as ten levels of deviation.
    if (failed || s.failed || !valid || !s.valid || !HasModeRecords() || !s.HasModeRecords())
        return 10000;
    // Stored deviations arrive in client records: the differences are summed wide and saturate.
    auto apart = [](int32_t a, int32_t b) { return std::llabs(int64_t(a) - int64_t(b)); };
    int64_t sum = 0;
    if (colorMode != 1)
        sum = apart(s.greyStats->deviation, greyStats->deviation);
    else
        for (int i = 0; i < 3; ++i)
            sum += apart(s.Channel(i)->deviation, Channel(i)->deviation);
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

int32_t CColorData::LogDistance(const CColorData& s, int32_t* diff) const {
    // Invalid colours answer the RGB sentinel; a channel mean below one grey level counts as one,
    // so black and pure primaries give a finite distance instead of log10(0).
    if (failed || s.failed || !valid || !s.valid || !HasModeRecords() || !s.HasModeRecords())
        return kInvalidDistance;
    auto lg = [](double m) { return std::log10(std::fmax(std::fabs(m), 1.0)); };
    int32_t d[3];
    for (int i = 0; i < 3; ++i) {
        // Reference minus sample, the reverse of the other metrics. The value depends on the ratio
        // of the means: 200 against 100 gives 30, and so does 20 against 10.
        d[i] = Trunc((lg(Channel(i)->mean) - lg(s.Channel(i)->mean)) * 100.0);
        diff[i] = d[i];
    }
    // The channel with the largest magnitude wins and keeps its sign, the earlier one on a tie.
    // The result can be negative, so a caller testing it against a limit has to allow for that.
    int32_t best = d[0];
    if (std::abs(d[1]) > std::abs(best))
        best = d[1];
    if (std::abs(d[2]) > std::abs(best))
        best = d[2];
    return best;
}

namespace {

// Stored colours arrive in client records: differences and sums of squares are taken wide and
// saturate instead of overflowing.
int32_t Apart(int32_t a, int32_t b) {
    return int32_t(std::clamp<int64_t>(int64_t(a) - b, INT32_MIN, INT32_MAX));
}

int32_t SaturatedSqrt(double sumOfSquares) {
    return sumOfSquares > 0 ? IntSqrt(static_cast<int32_t>(std::min(sumOfSquares, double(INT32_MAX)))) : 0;
}

} // namespace

int32_t CColorData::LabDistance(const CColorData& s, int32_t* diff) {
    // The deltas stay in the reference after the call; CmcDistance builds on them.
    deltaL = Apart(s.labL, labL);
    deltaA = Apart(s.labA, labA);
    deltaB = Apart(s.labB, labB);
    diff[0] = deltaL;
    diff[1] = deltaA;
    diff[2] = deltaB;
    deltaE = SaturatedSqrt(double(deltaL) * deltaL + double(deltaA) * deltaA + double(deltaB) * deltaB);
    return deltaE;
}

int32_t CColorData::CmcDistance(const CColorData& s, double l, double c, int32_t* diff) {
    if (l == 0)
        l = 2.0;
    if (c == 0)
        c = 1.0;
    // Sets deltaL, deltaE and diff[0], all needed below. diff[1] and diff[2] are then replaced by
    // the chroma and hue differences.
    LabDistance(s, diff);
    int32_t dh = Apart(s.hue, hue);
    // Takes the short way round the hue circle: reference 35000 and sample 1000 differ by -34000,
    // which becomes 2000.
    if (dh > 18000)
        dh -= 36000;
    else if (dh <= -18000)
        dh += 36000;
    diff[2] = dh;
    deltaC = Apart(s.chroma, chroma);
    diff[1] = deltaC;
    // What remains of the Lab distance after lightness and chroma is the hue part. The inputs are
    // truncated integers, so the remainder can fall slightly below zero; SaturatedSqrt then
    // answers 0.
    deltaH = SaturatedSqrt(double(deltaE) * deltaE - double(deltaL) * deltaL - double(deltaC) * deltaC);
    // The sign just records the direction of the hue shift, as the sum below squares deltaH.
    if (dh < 0)
        deltaH = -deltaH;
    const double Lr = labL; // the lightness x 100 itself, as the stored tolerances expect
    const double C = chroma / 100.0;
    const double H = hue / 100.0;
    // With lightness times 100 the weight soon nears its ceiling of about 2.32: 5000 gives 2.30.
    double SL = 0.040975 * Lr / (1.0 + 0.01765 * Lr);
    // A black reference would make S_L 0 and the distance infinite: take the weight CMC gives
    // dark references instead.
    if (Lr == 0)
        SL = 0.511;
    const double SC = 0.0638 * C / (1.0 + 0.0131 * C) + 0.638;
    const double C4 = C * C * C * C;
    // Near 0 for greys, where hue means little and SH falls back to SC, and rising towards 1 with
    // chroma: 10 already gives 0.92.
    const double F = std::sqrt(C4 / (C4 + 1900.0));
    const double T = (164 < H && H < 345) ? 0.56 + std::fabs(0.2 * std::cos((H + 168) * 3.14159 / 180))
                                          : 0.36 + std::fabs(0.4 * std::cos((H + 35) * 3.14159 / 180));
    const double SH = SC * (F * T + 1 - F);
    const double dL = deltaL, dC = deltaC, dH = deltaH;
    const double sum = dL * dL / (l * SL * SL) + dC * dC / (c * SC * SC) + dH * dH / (SH * SH);
    deltaCmc = IntSqrt(Trunc(sum));
    return deltaCmc;
}

bool CColorData::Merge(const CColorData& other) {
    if (colorMode != other.colorMode)
        return false;
    valid = valid && other.valid;
    if (colorMode == 1) {
        if (HasModeRecords() && other.HasModeRecords()) {
            // The pixel counts are the weights, so pixelCount may be increased only after this
            // loop.
            for (int i = 0; i < 3; ++i)
                Channel(i)->Merge(*other.Channel(i), pixelCount, other.pixelCount);
            const double r = redStats->mean, g = greenStats->mean, b = blueStats->mean;
            // Renews the cached length, which NormalisedRgbDistance would otherwise keep using for
            // the old means.
            vectorLength = SqrtOfSum(r * r + g * g + b * b + 0.5);
        }
        UpdateDerived();
    } else if (greyStats && other.greyStats) {
        greyStats->Merge(*other.greyStats, pixelCount, other.pixelCount);
    }
    // The larger count is kept, since the records do not tell how many pixels share a level after
    // merging.
    modeCount = std::max(modeCount, other.modeCount);
    pixelCount += other.pixelCount;
    enabled = true;
    return true;
}

int CColorData::Write(CZorOStream& stream) {
    int r = stream.WriteBool(valid);
    r |= stream.WriteBool(colorMode != 0);
    // An invalid colour consists of these two flags alone; Read stops at the same point.
    if (!valid)
        return r ? -78 : 0;
    r |= CGlobalDataObject::Write(stream);
    if (colorMode == 1) {
        for (int i = 0; i < 3; ++i)
            Channel(i) ? Channel(i)->Write(stream) : CChannelStatistics().Write(stream);
    } else {
        greyStats ? greyStats->Write(stream) : CChannelStatistics().Write(stream);
    }
    for (int32_t v : {pixelCount, modeCount, vectorLength, labL, labA, labB, chroma, hue})
        r |= stream.WriteInt(v);
    r |= stream.WriteBool(enabled);
    return r ? -78 : 0;
}

int CColorData::Read(CZorIStream& stream) {
    bool storedValid = false, mode = false;
    int r = stream.ReadBool(&storedValid);
    r |= stream.ReadBool(&mode);
    if (r)
        return -78;
    Init(mode ? 1 : 0, -2);
    if (!storedValid) {
        // Init has just marked the colour valid, so this takes it back. An invalid colour is a
        // successful read, not an error.
        Clear();
        return 0;
    }
    if (!valid)
        return 0;
    r |= CGlobalDataObject::Read(stream);
    if (colorMode == 1) {
        for (int i = 0; i < 3; ++i)
            Channel(i)->Read(stream);
    } else {
        greyStats->Read(stream);
    }
    for (int32_t* v : {&pixelCount, &modeCount, &vectorLength, &labL, &labA, &labB, &chroma, &hue})
        r |= stream.ReadInt(v);
    r |= stream.ReadBool(&enabled);
    // A count of 0 or -1 would give the colour no usable weight, and CChannelStatistics::Merge
    // refuses when the weights sum to 0 or less.
    if (pixelCount <= 0)
        pixelCount = 1;
    return r ? -78 : 0;
}
