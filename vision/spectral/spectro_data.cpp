/*
 * Keeps spectra with one sample per image column and does the work on them: sampling an image
 * window, finding the peak, comparing with taught spectra, computing colour values and exchanging
 * records with a client. CSpectrograph fills the samples that CSpectroData stores, and Resample
 * turns them into bytes at even wavelength steps, the kind of input the colorimetry tables weigh.
 * The list of taught spectra ranks its entries by Distance to a live spectrum, scaled first if the
 * mode asks for it, and sends them in pieces of the form ReadSampleRange takes in. Columns become
 * wavelengths through the shared spectral calibration, so its current fit decides the result.
 */
#include "vision/spectral/spectro_data.h"

#include "foundation/alarm/alarm.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib_store/fov_balance.h"
#include "vision/color/color_data.h"
#include "vision/spectral/spectral_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr int kReplyTimeoutMs = 10000;
// Spectra hold one sample per image column; image widths are 16-bit.
constexpr int32_t kMaxSamples = 32768;
constexpr int32_t kMaxColumn = 65535;

bool Cancelled(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

int32_t TruncRound(double v) {
    // A stored spectrum can hold any double; not a number rounds to 0.
    if (std::isnan(v))
        return 0;
    // Clamped before the cast, because converting a double outside the int32 range is undefined.
    v = std::trunc(v + 0.5);
    return static_cast<int32_t>(v > 2147483647.0 ? 2147483647.0 : v < -2147483648.0 ? -2147483648.0 : v);
}

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

} // namespace

CSpectroData::CSpectroData(int32_t number) {
    m_objectType = 4;
    Init(number);
}

// Numbers from -1 up get the name "S" plus the number; lower ones, such as the -2 of ScaledCopy,
// leave the object unnamed.
void CSpectroData::Init(int32_t number) {
    samples.reset();
    sampleCount = 0;
    firstPixel = lastPixel = 0;
    firstWavelength = lastWavelength = 0;
    peakValue = peakWavelength = 0;
    labL = labA = labB = chroma = hue = 0;
    tristimulusX = tristimulusY = tristimulusZ = 0;
    peakPixel = -1;
    m_id = number;
    m_name = "";
    if (number >= -1)
        SetId(number);
}

void CSpectroData::SetId(int32_t number) {
    m_id = number;
    char text[16];
    std::snprintf(text, sizeof text, "S%d", number);
    m_name = text;
}

// A count of 0 succeeds without touching the present samples, so a caller that wants an empty
// spectrum must drop them itself, as CopyFrom does. A buffer of the right size is kept with its
// old contents, a new one starts at zero. On no memory the count becomes 0, which stops the loops
// that run over it.
bool CSpectroData::Allocate(int n) {
    if (n == 0)
        return true;
    if (n < 0 || n > kMaxSamples)
        return false;
    if (n != sampleCount || !samples) {
        samples.reset(new (std::nothrow) double[n]());
        if (!samples) {
            sampleCount = 0;
            return false;
        }
        sampleCount = n;
    }
    return true;
}

void CSpectroData::GetWavelengthRange(int32_t* first, int32_t* last) const {
    *first = GetSpectralCalibration().GetPixelWavelength(firstPixel);
    *last = GetSpectralCalibration().GetPixelWavelength(lastPixel);
}

void CSpectroData::FindPeak() {
    if (sampleCount <= 0 || !samples) {
        peakPixel = firstPixel - 1;
        peakValue = 0;
        return;
    }
    // The strict comparison lets the leftmost of equal maxima win. The index is then turned into
    // an absolute image column, the form FindNearest expects.
    int best = 0;
    for (int k = 1; k < sampleCount; ++k)
        if (samples[k] > samples[best])
            best = k;
    peakPixel = firstPixel + best;
    peakValue = TruncRound(samples[best]);
    peakWavelength = GetSpectralCalibration().GetPixelWavelength(peakPixel);
}

bool CSpectroData::Resample(uint8_t* buffer, int bufferLength, int fromNm, int toNm, int stepNm) const {
    if (stepNm <= 0 || !buffer || !samples || sampleCount <= 0)
        return false;
    // The range includes both ends: 360 to 780 nm in steps of 10 needs 420 / 10 + 1 = 43 bytes. A
    // reversed range writes nothing and counts as success.
    if (toNm >= fromNm && bufferLength < (toNm - fromNm) / stepNm + 1)
        return false;
    const CSpectralCalibration& cal = GetSpectralCalibration();
    int i = 0;
    for (int nm = fromNm; nm <= toNm; nm += stepNm, ++i) {
        const int d = cal.GetWavelengthPixel(nm) - firstPixel;
        double value;
        // The mean below takes three samples on either side, so it needs d from 3 to sampleCount -
        // 4; nearer the ends, or outside, the end sample stands in. A spectrum shorter than seven
        // samples therefore never reaches the mean. The -1 for a wavelength outside the
        // calibration table also ends up at the first sample when firstPixel is not negative.
        if (d <= 2) {
            value = samples[0];
        } else if (d >= sampleCount - 3) {
            value = samples[sampleCount - 1];
        } else {
            double sum = 0;
            for (int k = d - 3; k <= d + 3; ++k)
                sum += samples[k];
            value = sum / 7.0;
        }
        // Box sums can exceed a byte: the byte saturates instead of wrapping.
        const int32_t v = TruncRound(value);
        buffer[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return true;
}

int32_t CSpectroData::Distance(const CSpectroData& taught) const {
    if (sampleCount <= 0 || taught.sampleCount <= 0 || !samples || !taught.samples)
        return 0;
    // Only columns that both spectra cover are compared; each side subtracts its own firstPixel to
    // get from the shared column to its sample.
    const int first = std::max(firstPixel, taught.firstPixel);
    const int last = std::min(firstPixel + sampleCount - 1, taught.firstPixel + taught.sampleCount - 1);
    float s = 0.0f;
    for (int col = first; col <= last; ++col) {
        const float d =
            static_cast<float>(samples[col - firstPixel] - taught.samples[col - taught.firstPixel]);
        s += d * d;
    }
    // Samples from a client's record can be anything: a distance beyond the counter's range (or
    // not a number) is the largest one.
    const float root = std::sqrt(s) + 0.5f;
    // Written as a negated less-than so that not-a-number, which fails every comparison, is caught
    // here before the cast.
    if (!(root < 1e15f))
        return INT32_MAX;
    const int64_t c = static_cast<int64_t>(root);
    // The root is scaled by 100 / 255: three columns that differ by 10 give sqrt(300) + 0.5 =
    // 17.8, cut to 17, and 1700 / 255 = 6. From 16777216 on the division comes first, so results
    // there move in steps of 100.
    return static_cast<int32_t>(std::min<int64_t>(c >= 16777216 ? c / 255 * 100 : c * 100 / 255, INT32_MAX));
}

void CSpectroData::CopyMeasures(const CSpectroData& source) {
    peakValue = source.peakValue;
    peakPixel = source.peakPixel;
    peakWavelength = source.peakWavelength;
    tristimulusX = source.tristimulusX;
    tristimulusY = source.tristimulusY;
    tristimulusZ = source.tristimulusZ;
    labL = source.labL;
    labA = source.labA;
    labB = source.labB;
    chroma = source.chroma;
    hue = source.hue;
}

// Init empties this object first, so source must be another one. The peak value is scaled along
// with the samples, while the colour values are copied as they are.
void CSpectroData::ScaledCopy(const CSpectroData& source, double factor) {
    Init(-2);
    firstPixel = source.firstPixel;
    lastPixel = source.lastPixel;
    GetWavelengthRange(&firstWavelength, &lastWavelength);
    if (!Allocate(source.sampleCount))
        return;
    CopyMeasures(source);
    peakValue = TruncRound(source.peakValue * factor);
    for (int k = 0; k < sampleCount && source.samples; ++k)
        samples[k] = factor * source.samples[k];
}

bool CSpectroData::CopyFrom(const CSpectroData& source, bool copyName) {
    if (copyName)
        m_name = source.m_name;
    firstPixel = source.firstPixel;
    lastPixel = source.lastPixel;
    // The wavelengths are looked up again from the columns instead of being copied, so they match
    // the calibration in force now, not the one the source was made with.
    GetWavelengthRange(&firstWavelength, &lastWavelength);
    if (source.sampleCount > 0 && !Allocate(source.sampleCount))
        return false;
    if (source.sampleCount <= 0) {
        samples.reset();
        sampleCount = 0;
    }
    for (int k = 0; k < sampleCount; ++k)
        samples[k] = source.samples[k];
    CopyMeasures(source);
    return true;
}

// An empty spectrum ends after its count. Otherwise fifteen integers follow, whose order must stay
// that of v[] in ReadHeader.
int CSpectroData::WriteHeader(CZorOStream& stream) {
    int r = CGlobalDataObject::Write(stream);
    r |= stream.WriteInt(sampleCount);
    if (sampleCount > 0)
        for (int32_t v :
             {firstWavelength, lastWavelength, peakValue, peakPixel, firstPixel, lastPixel, peakWavelength,
              tristimulusX, tristimulusY, tristimulusZ, labL, labA, labB, chroma, hue})
            r |= stream.WriteInt(v);
    return r ? -78 : 0;
}

int CSpectroData::Write(CZorOStream& stream) {
    int r = WriteHeader(stream);
    for (int k = 0; k < sampleCount && r == 0; ++k)
        r |= stream.WriteDouble(samples[k]);
    return r ? -78 : 0;
}

int CSpectroData::ReadHeader(CZorIStream& stream, int32_t count) {
    int32_t v[15];
    int r = 0;
    for (int32_t& x : v)
        r |= stream.ReadInt(&x);
    if (r || count > kMaxSamples)
        return -78;
    // Pixel columns are image coordinates (16-bit); a record claiming others is damaged, and
    // the peak and comparison arithmetic on them would overflow.
    for (int32_t column : {v[3], v[4], v[5]})
        if (column < -kMaxColumn || column > kMaxColumn)
            return -78;
    // Every check on the record comes before this point, so a refused header leaves the object
    // unchanged. Small negative columns pass on purpose of the range above: FindPeak itself stores
    // firstPixel - 1 for an empty spectrum.
    if (!Allocate(count))
        return -64;
    firstWavelength = v[0];
    lastWavelength = v[1];
    peakValue = v[2];
    peakPixel = v[3];
    firstPixel = v[4];
    lastPixel = v[5];
    peakWavelength = v[6];
    tristimulusX = v[7];
    tristimulusY = v[8];
    tristimulusZ = v[9];
    labL = v[10];
    labA = v[11];
    labB = v[12];
    chroma = v[13];
    hue = v[14];
    return 0;
}

int CSpectroData::Read(CZorIStream& stream) {
    int32_t count = 0;
    if (CGlobalDataObject::Read(stream) != 0 || stream.ReadInt(&count) != 0)
        return -78;
    if (count <= 0)
        return 0;
    int r = ReadHeader(stream, count);
    for (int k = 0; k < sampleCount && r == 0; ++k)
        if (stream.ReadDouble(&samples[k]) != 0)
            r = -78;
    return r;
}

// Takes one piece of a spectrum as SendAll writes it, beginning at the field after the list index.
// A start of -1 announces the header, which also sizes the samples; any other start is followed by
// an exclusive end and the samples between them. The header must therefore come before the pieces.
bool CSpectroData::ReadSampleRange(CZorIStream& stream) {
    int32_t start = 0;
    if (stream.ReadInt(&start) != 0)
        return false;
    if (start == -1) {
        int32_t count = 0;
        if (CGlobalDataObject::Read(stream) != 0 || stream.ReadInt(&count) != 0)
            return false;
        return count <= 0 || ReadHeader(stream, count) == 0;
    }
    int32_t end = 0;
    if (stream.ReadInt(&end) != 0)
        return false;
    // The 64-bit index cannot overflow even for an end at the int32 limit. Samples outside the
    // spectrum are still read, to keep the stream in step, and then dropped.
    for (int64_t i = start; i < end; ++i) {
        double v = 0;
        if (stream.ReadDouble(&v) != 0)
            return false;
        if (i >= 0 && i < sampleCount)
            samples[i] = v;
    }
    return true;
}

CSpectrograph::CSpectrograph(uint8_t orient, int32_t number) : CSpectroData(number), orientation(orient) {
    peakValue = 0;
}

int CSpectrograph::SampleSpectrum(uint8_t* const* rows, int width, int height, uint32_t corner1,
                                  uint32_t corner2, CAlarm* cancel) {
    if (!rows)
        return -64;
    // The corners may come in either order. The casts restore the sign of each half, so 0xFFFF
    // becomes -1 and is refused below instead of passing as column 65535.
    const int x1 = static_cast<int16_t>(corner1 & 0xFFFF), y1 = static_cast<int16_t>(corner1 >> 16);
    const int x2 = static_cast<int16_t>(corner2 & 0xFFFF), y2 = static_cast<int16_t>(corner2 >> 16);
    const int left = std::min(x1, x2), right = std::max(x1, x2);
    const int top = std::min(y1, y2), bottom = std::max(y1, y2);
    if (left < 0 || top < 0 || right >= width || bottom >= height)
        return -65;
    const int w = right - left + 1, h = bottom - top + 1;
    windowLeft = left;
    windowTop = top;
    windowRight = right;
    windowBottom = bottom;
    // Working image: the window itself, or its box sums.
    std::unique_ptr<uint32_t[]> work(new (std::nothrow) uint32_t[static_cast<size_t>(w) * h]());
    if (!work)
        return -64;
    const bool box = boxWidth > 1 || boxHeight > 1;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (!box) {
                work[static_cast<size_t>(y) * w + x] = rows[top + y][left + x];
                continue;
            }
            uint32_t sum = 0;
            // The box covers a pixel more to the right and below when its size is even: 3 gives
            // offsets -1 to 1, 4 gives -1 to 2. Pixels outside the window are left out, so sums
            // shrink towards its edges.
            for (int dy = -(boxHeight - 1) / 2; dy <= boxHeight / 2; ++dy)
                for (int dx = -(boxWidth - 1) / 2; dx <= boxWidth / 2; ++dx) {
                    const int yy = y + dy, xx = x + dx;
                    if (yy >= 0 && yy < h && xx >= 0 && xx < w)
                        sum += rows[top + yy][left + xx];
                }
            work[static_cast<size_t>(y) * w + x] = sum >= 65536 ? 65535 : sum;
        }
    }
    bandLength = h;
    firstPixel = left;
    lastPixel = right;
    if (!Allocate(w))
        return -64;
    // Each sample averages a band of 2 * c + 1 columns over the full window height: seven columns
    // with the gain applied, three without.
    const int c = applyGain ? 3 : 1;
    for (int k = 0; k < sampleCount; ++k) {
        if (Cancelled(cancel))
            return -70;
        // Near the ends the band copies its first and last full sample.
        const int centre = std::clamp(k, std::min(c, sampleCount - 1), std::max(sampleCount - c - 1, 0));
        // With 100 columns and c = 3, samples 0 to 3 all average columns 0 to 6, and samples 96 to
        // 99 average columns 93 to 99.
        const int from = std::max(centre - c, 0), to = std::min(centre + c, sampleCount - 1);
        double sum = 0;
        for (int y = 0; y < h; ++y)
            for (int x = from; x <= to; ++x)
                sum += work[static_cast<size_t>(y) * w + x];
        samples[k] = sum / (static_cast<double>(h) * (to - from + 1));
    }
    return 0;
}

int CSpectrograph::SampleSpectrum(CZORImage* image, uint32_t corner1, uint32_t corner2, CAlarm* cancel) {
    // Stays null unless a correction is made below. It then points at m_subtracted or m_gained,
    // which belong to this object, and holds until the next call resets it.
    correctedImage = nullptr;
    if (!image || !image->valid)
        return -64;
    CZORImage* source = image;
    CFOVBalance& balance = GetFOVBalance();
    if (flatField && balance.IsBackgroundValid()) {
        // The target takes the extent of the image itself, so both corners mean the same pixels in
        // either one.
        if (!m_subtracted.SetWindow(CPackedPoint(image->x0, image->y0), CPackedPoint(image->x1, image->y1),
                                    1) ||
            !balance.SubtractBackground(image, &m_subtracted, corner1, corner2, false, cancel))
            return Cancelled(cancel) ? -70 : -64;
        if (Cancelled(cancel))
            return -70;
        source = &m_subtracted;
        // The gain goes to a second image: the subtraction leaves its target on the window only.
        if (applyGain) {
            if (!balance.ApplyReference(&m_subtracted, &m_gained, corner1, corner2, cancel))
                return Cancelled(cancel) ? -70 : -64;
            if (Cancelled(cancel))
                return -70;
            source = &m_gained;
        }
        correctedImage = source;
    }
    // The row table is read at absolute positions: the window must lie inside the image's own.
    const CPackedPoint c1 = CPackedPoint::FromWord(corner1), c2 = CPackedPoint::FromWord(corner2);
    if (std::min(c1.x, c2.x) < source->x0 || std::min(c1.y, c2.y) < source->y0)
        return -65;
    // The limits passed on are the last column and row plus one, not the window's size, because
    // the rows are indexed by absolute position.
    return SampleSpectrum(source->GetRows(), source->x1 + 1, source->y1 + 1, corner1, corner2, cancel);
}

CColorimetryTables::CColorimetryTables() {
    // Weights x 1000 from 390 nm; 360..380 nm weigh nothing.
    static constexpr int32_t kD65[3][40] = {
        {8,    137,  676,  1603, 2451, 3418, 3699, 3064, 1933, 802,  156,  39,   347,  1070,
         2170, 3397, 4732, 6070, 7311, 8291, 8634, 8672, 7930, 6446, 4669, 3095, 1859, 1056,
         570,  274,  121,  58,   28,   12,   6,    3,    1,    1,    0,    0},
        {1,    14,   69,   168,  300,  554,  890,  1290, 1838, 2520, 3226, 4320, 5621, 6907,
         8059, 8668, 8855, 8581, 7951, 7106, 6004, 5079, 4065, 2999, 2042, 1290, 746,  417,
         223,  107,  47,   23,   11,   5,    2,    1,    1,    0,    0,    0},
        {33,  612, 3110, 7627, 12095, 17537, 19888, 17695, 13000, 7699, 3938, 2046, 1049, 544,
         278, 122, 35,   1,    0,     0,     0,     0,     0,     0,    0,    0,    0,    0,
         0,   0,   0,    0,    0,     0,     0,     0,     0,     0,    0,    0},
    };
    static constexpr int32_t kA[3][40] = {
        {2,    25,   134,  337,  686,  964,   1080,  1006,  731,   343,   78,   22,   218,  750,
         1642, 2842, 4336, 6200, 8262, 10227, 11945, 12746, 12337, 10817, 8560, 6014, 3887, 2309,
         1276, 666,  336,  166,  82,   40,    20,    10,    5,     3,     1,    1},
        {0,    3,    14,   39,   84,   156,  259,  424,  696,  1082, 1616, 2422, 3529, 4840,
         6100, 7250, 8114, 8758, 8988, 8760, 8304, 7468, 6323, 5033, 3744, 2506, 1560, 911,
         499,  259,  130,  65,   32,   16,   8,    4,    2,    1,    1,    0},
        {8, 110, 615, 1792, 3386, 4944, 5806, 5812, 4919, 3300, 1973, 1152, 658, 382, 211, 102, 32, 1, 0, 0,
         0, 0,   0,   0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,   0,   0,   0,  0, 0, 0},
    };
    static constexpr int32_t kWhite[3][3] = {
        {94811, 100000, 107304}, {111144, 100000, 35200}, {94811, 100000, 107304}};
    for (int s = 0; s < 3; ++s) {
        // Sets 0 and 2 get the same weights and the same white; only set 1 uses the other table.
        const auto& table = s == 1 ? kA : kD65;
        for (int t = 0; t < 3; ++t) {
            for (int k = 0; k < 3; ++k)
                sets[s].weights[t][k] = 0;
            // The slots start at 360 nm in steps of 10, so the table's first entry, 390 nm,
            // belongs in slot 3.
            for (int k = 0; k < 40; ++k)
                sets[s].weights[t][k + 3] = table[t][k];
            sets[s].white[t] = kWhite[s][t];
        }
    }
}

void CColorimetryTables::ComputeTristimulus(const uint8_t* b, int32_t* x, int32_t* y, int32_t* z, int32_t* l,
                                            int32_t* a, int32_t* bb, int32_t* c, int32_t* h, int set) const {
    const Set& s = sets[std::clamp(set, 0, 2)];
    int32_t out[3];
    for (int t = 0; t < 3; ++t) {
        int64_t sum = 0;
        for (int k = 0; k < kSlots; ++k)
            sum += static_cast<int64_t>(b[k]) * s.weights[t][k];
        // Each value is relative to the set's white, which stands for 10000. A spectrum of 255 in
        // every slot leaves the plain sum of the weights: for Y of set 0 that is 100000, and
        // 100000 * 10000 / 100000 = 10000, passed to ComputeLab as 1.0.
        out[t] = static_cast<int32_t>(sum / 255 * 10000 / s.white[t]);
    }
    *x = out[0];
    *y = out[1];
    *z = out[2];
    CColorData lab;
    lab.ComputeLab(out[0] / 10000.0, out[1] / 10000.0, out[2] / 10000.0);
    lab.ComputeChromaHue();
    *l = lab.labL;
    *a = lab.labA;
    *bb = lab.labB;
    *c = lab.chroma;
    *h = lab.hue;
}

void CLinkListMgr<CSpectroData>::SetMatchParams(uint8_t mode, int32_t windowNm) {
    matchMode = mode;
    // Turned into columns once, here: 5 nm at 1.6 columns per nm gives 8.5, cut to 8. A later fit
    // of the calibration does not change the window until this is called again.
    peakWindow = static_cast<int32_t>(windowNm * GetSpectralCalibration().GetPixelsPerNm() + 0.5);
}

CSpectroData* CLinkListMgr<CSpectroData>::FindNearest(const CSpectroData& live, int32_t scaleTolerance,
                                                      int32_t* distanceOut, int32_t* positionOut) {
    int32_t position = -1;
    // Also the limit for a match: spectra at this distance or beyond never win, and the position
    // then stays -1. With equal distances the earlier entry is kept.
    int32_t best = 9999999;
    *distanceOut = 0;
    *positionOut = -1;
    if (count == 0)
        return nullptr;
    CSpectroData scaled;
    for (int i = 0; i < count; ++i) {
        const CSpectroData* taught = GetAt(i);
        const CSpectroData* compared = &live;
        if (matchMode == 1) {
            // Mode 1 evens out brightness: the live maximum within peakWindow columns of the
            // taught peak is scaled to the taught peak value. A taught peak outside the live
            // columns leaves v at the taught value, so the factor is 1.
            const int d = taught->peakPixel - live.firstPixel;
            int32_t v = taught->peakValue;
            if (d >= 0 && d < live.sampleCount && live.samples) {
                double m = 0;
                for (int k = std::max(d - peakWindow, 0); k <= std::min(d + peakWindow, live.sampleCount - 1);
                     ++k)
                    m = std::max(m, live.samples[k]);
                // At least 1, so a dark window cannot lead to a division by zero.
                v = std::max(TruncRound(m), 1);
            }
            const double factor = v != 0 ? static_cast<double>(taught->peakValue) / v : 1.0;
            // A taught peak of 200 against a live 160 gives a factor of 1.25, which a tolerance of
            // 25 or more accepts; 100 accepts every factor. Beyond the tolerance the live spectrum
            // is compared unscaled.
            if (scaleTolerance == 100 || std::fabs(factor - 1.0) * 100.0 <= scaleTolerance) {
                scaled.ScaledCopy(live, factor);
                compared = &scaled;
            }
        }
        const int32_t dist = compared->Distance(*taught);
        if (dist < best) {
            best = dist;
            position = i;
        }
    }
    *distanceOut = best;
    *positionOut = position;
    return GetAt(position);
}

// Sends the count in a message of type 2, then for each spectrum a message of type 3 with its
// index, -1 and the header, followed by messages of type 3 with index, start, end and samples.
// False means that a message has no room for a single sample; a missing session or a failed send
// ends the transfer with true.
bool CLinkListMgr<CSpectroData>::SendAll(TMState* session) {
    if (!session || !session->reply)
        return true;
    CMsgStream* out = session->reply;
    StreamWriteUChar(out, 2);
    StreamWriteInt(out, count);
    if (MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
        return true;
    for (int i = 0; i < count; ++i) {
        CSpectroData* s = GetAt(i);
        StreamWriteUChar(out, 3);
        StreamWriteInt(out, i);
        StreamWriteInt(out, -1);
        s->WriteHeader(*out);
        if (MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
            return true;
        if (!ReplyPort(session) || s->sampleCount <= 0)
            continue;
        // A sample takes 8 bytes and only half of the free space is used, so 4096 free bytes give
        // 256 samples. The figure is taken once per spectrum, after its header has been sent.
        const int perMessage = MsgStreamFreeSpace(out) / 2 / 8;
        if (perMessage <= 0)
            return false; // no sample fits a message: stop rather than loop
        // The end is exclusive and becomes the next start: 640 samples at 256 per message go out
        // as 0 to 256, 256 to 512 and 512 to 640.
        for (int first = 0; first < s->sampleCount;) {
            const int end = std::min(first + perMessage, s->sampleCount);
            StreamWriteUChar(out, 3);
            StreamWriteInt(out, i);
            StreamWriteInt(out, first);
            StreamWriteInt(out, end);
            for (int k = first; k < end; ++k)
                StreamWriteDouble(out, s->samples[k]);
            if (MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
                return true;
            first = end;
        }
    }
    return true;
}
