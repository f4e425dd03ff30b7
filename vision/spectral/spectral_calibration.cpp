/*
 * Fits a curve through a few (wavelength, column) points and turns it into two lookup tables,
 * column to wavelength and wavelength to column; the gain of each column is then interpolated from
 * gains kept per wavelength. Changed points take effect at the next Fit, changed wavelength gains
 * at the next UpdatePixelGains, which a successful Fit runs itself. The points can be the built-in
 * defaults, those of the saved file or the three lamp peaks found in an image. Load also registers
 * the hook through which the shared instance is saved.
 */
#include "vision/spectral/spectral_calibration.h"

#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "imaging/calib_solver/matrix.h"
#include "imaging/calib_store/versioned_file.h"
#include "imaging/fit/robust_line_fit.h"
#include "imaging/image/image_services.h"
#include "imaging/image/zor_image.h"
#include "vision/spectral/spectro_data.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Round by adding 0.5 and truncating, kept inside the table's 16-bit range.
int16_t Table16(double v) {
    // Callers have already added the 0.5, so 550.5 becomes 550 and 40000.5 is held at 32767.
    // Not-a-number has to go first: it fails both comparisons of the clamp and would reach the
    // cast, which is undefined for it.
    if (!(v == v))
        return 0;
    v = std::trunc(v);
    return static_cast<int16_t>(v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v);
}

int SaveHook() { return GetSpectralCalibration().Save() ? 0 : -8; }

// Points and gains are raw bytes of the processor's order (least significant first).
template <class T> bool WriteRaw(CParamFileStream& file, const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return file.WriteBlock(bytes, sizeof(T)) == 0;
}
template <class T> bool ReadRaw(CParamFileStream& file, T* value) {
    unsigned char bytes[sizeof(T)];
    if (file.ReadBlock(bytes, sizeof(T)) != 0)
        return false;
    std::memcpy(value, bytes, sizeof(T));
    return true;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the calibration file's raw fields are little-endian");

} // namespace

CSpectralCalibration::CSpectralCalibration() {
    for (int32_t& g : wavelengthGain)
        g = kUnitGain;
    SetPixelCount(640);
}

bool CSpectralCalibration::SetPixelCount(int n) {
    // Through the image services, which also serve the stand-in cameras of tests and fuzz entries.
    int16_t width = 0, height = 0;
    if (CCcdDriver* driver = GetCurrentCameraDriver(); driver && GetDriverSensorSize(driver, &width, &height))
        n = width;
    if (n < 0)
        n = 0;
    pixelGain.reset(new (std::nothrow) int32_t[n > 0 ? n : 1]);
    if (!pixelGain) {
        pixelCount = 0;
        return false;
    }
    for (int i = 0; i < n; ++i)
        pixelGain[i] = kUnitGain;
    // A new width replaces the points by the defaults and refits, which also recomputes the gains.
    // With the same width the points and tables stay, and the gains just set to unit wait for the
    // next Fit or UpdatePixelGains.
    if (n != pixelCount) {
        pixelCount = n;
        SetDefaultPoints();
    }
    return true;
}

bool CSpectralCalibration::AllocPoints(int n) {
    points.reset();
    pointCount = 0;
    if (n <= 0)
        return n == 0;
    points.reset(new (std::nothrow) Point[n]());
    if (!points)
        return false;
    pointCount = n;
    return true;
}

bool CSpectralCalibration::SetPoint(int index, double wavelength, double pixel) {
    if (index < 0 || index >= pointCount)
        return false;
    points[index].wavelength = wavelength;
    points[index].pixel = pixel;
    return true;
}

bool CSpectralCalibration::SetDefaultPoints() {
    static constexpr Point kDefaults[5] = {{630, 420}, {530, 267}, {470, 170}, {505, 220}, {590, 360}};
    if (!AllocPoints(5))
        return false;
    for (int i = 0; i < 5; ++i)
        points[i] = kDefaults[i];
    return Fit();
}

bool CSpectralCalibration::Fit() {
    // With too few points the defaults are fitted by a nested call, and false tells the caller
    // that its own points were not used. The nesting ends there, since SetDefaultPoints calls Fit
    // only once it has five points.
    if (pointCount < 2) {
        SetDefaultPoints();
        return false;
    }
    double a = 0, b = 0, c = 0;
    const bool line = pointCount == 2;
    if (line) {
        FPOINT pts[2];
        for (int i = 0; i < 2; ++i) {
            pts[i].x = points[i].wavelength;
            pts[i].y = points[i].pixel;
        }
        CRobustLineFitFloat64 fit(CPackedPoint(), CPackedPoint(), 0);
        fit.UsePoints(pts, 2);
        if (!fit.Fit(1.0))
            return false;
        a = fit.a;
        b = fit.b;
        c = fit.c;
        // The line has the form a * nm + b * column + c = 0. Each table divides by one of the two
        // factors, so neither may be zero.
        if (a == 0.0 || b == 0.0)
            return false;
    } else {
        // Each point gives a row (l * l, l, 1) of column = a * l * l + b * l + c. The
        // pseudo-inverse, 3 rows by pointCount, times the columns gives the least-squares
        // coefficients.
        std::unique_ptr<double[]> m(new (std::nothrow) double[pointCount * 3]);
        if (!m)
            return false;
        for (int i = 0; i < pointCount; ++i) {
            const double l = points[i].wavelength;
            m[i * 3] = l * l;
            m[i * 3 + 1] = l;
            m[i * 3 + 2] = 1.0;
        }
        int status = 0;
        CMatrixHolder inverse(MatPseudoInverse(pointCount, 3, m.get(), &status));
        if (!inverse || status != 0)
            return false;
        double coef[3] = {0, 0, 0};
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < pointCount; ++i)
                coef[r] += inverse[r * pointCount + i] * points[i].pixel;
        a = coef[0];
        b = coef[1];
        c = coef[2];
        if (a == 0.0)
            return false;
    }
    // Both tables are built aside and moved in at the end, so a fit refused from here on leaves
    // the previous coefficients, tables and gains in force.
    std::unique_ptr<int16_t[]> columns(new (std::nothrow) int16_t[pixelCount > 0 ? pixelCount : 1]);
    std::unique_ptr<int16_t[]> wavelengths(new (std::nothrow) int16_t[kWavelengths]);
    if (!columns || !wavelengths)
        return false;
    for (int i = 0; i < pixelCount; ++i) {
        if (line) {
            // Points (500, 200) and (600, 400) lie on 2 * nm - column - 800 = 0; column 300 then
            // gives 0.5 + 1100 / 2 = 550.5, stored as 550 nm.
            columns[i] = Table16(0.5 - (i * b + c) / a);
        } else {
            // Edited points can give a parabola that never reaches a column: no fit then.
            const double disc = b * b - 4.0 * a * (c - i);
            if (disc < 0.0)
                return false;
            // Of the two roots this is the one where the slope 2 * a * l + b equals sqrt(disc), so
            // the table follows the branch on which columns rise with wavelength.
            columns[i] = Table16((std::sqrt(disc) - b) / (2.0 * a) + 0.5);
        }
    }
    for (int l = 0; l < kWavelengths; ++l)
        wavelengths[l] = line ? Table16(0.5 - (l * a + c) / b) : Table16(l * b + c + l * (double)l * a + 0.5);
    coefA = a;
    coefB = b;
    coefC = c;
    pixelsPerNm = line ? -a / b : static_cast<double>(static_cast<float>(b));
    pixelWavelength = std::move(columns);
    wavelengthPixel = std::move(wavelengths);
    UpdatePixelGains();
    return true;
}

void CSpectralCalibration::UpdatePixelGains() {
    if (!pixelWavelength || !pixelGain)
        return;
    for (int i = 0; i < pixelCount; ++i) {
        const int l = pixelWavelength[i];
        if (l <= 360) {
            pixelGain[i] = wavelengthGain[0];
        } else if (l >= 780) {
            pixelGain[i] = wavelengthGain[kGainSlots - 1];
        } else {
            // Linear between slots 10 nm apart; l % 10 is the distance from the lower slot because
            // 360 is a multiple of 10. 537 nm gives k = 17 and r = 7, hence (3 * gain[17] + 7 *
            // gain[18]) / 10. With l below 780, k + 1 is at most 42, the last slot.
            const int k = (l - 360) / 10, r = l % 10;
            pixelGain[i] = ((10 - r) * wavelengthGain[k] + r * wavelengthGain[k + 1]) / 10;
        }
    }
}

int32_t CSpectralCalibration::GetPixelGain(int column) const {
    if (!pixelGain || column < 0 || column >= pixelCount)
        return 1;
    return pixelGain[column];
}

int CSpectralCalibration::GetWavelengthPixel(int nm) const {
    if (!wavelengthPixel || nm < 0 || nm >= kWavelengths)
        return -1;
    return wavelengthPixel[nm];
}

int CSpectralCalibration::GetPixelWavelength(int column) const {
    if (!pixelWavelength || column < 0 || column >= pixelCount)
        return 0;
    return pixelWavelength[column];
}

// Returns the gain as stored, or 0 for a slot that does not exist; a stored gain is at least 1, so
// the two cannot be confused. The column gains keep their values until UpdatePixelGains runs.
int32_t CSpectralCalibration::SetWavelengthGain(int slot, int32_t gain) {
    if (slot < 0 || slot >= kGainSlots)
        return 0;
    if (gain <= 0 || gain > kUnitGain)
        gain = kUnitGain;
    wavelengthGain[slot] = gain;
    return gain;
}

bool CSpectralCalibration::Load() {
    // Registered before the file is opened, so the calibration can be saved later even when there
    // was nothing to load; the flag keeps repeated loads from registering again.
    if (!saveHookRegistered) {
        saveHookRegistered = true;
        RegisterSaveHook(SaveHook);
    }
    CParamFileStream file;
    if (!OpenVersionedFile(file, kFileName, kFileVersion))
        return false;
    // Everything is read into locals first: a file that ends early or fails a check leaves the
    // calibration untouched.
    int32_t storedPixels = 0, storedCount = 0;
    bool ok = file.ReadInt(&storedPixels) == 0 && storedPixels >= 0 && storedPixels <= kMaxPixels &&
              ReadRaw(file, &storedCount) && storedCount >= 0 && storedCount <= 4096;
    // Sized only by a count that passed the bounds: a refused one is whatever the file held.
    std::unique_ptr<Point[]> stored(ok ? new (std::nothrow) Point[storedCount > 0 ? storedCount : 1]()
                                       : nullptr);
    int32_t gains[kGainSlots];
    ok = ok && stored;
    for (int i = 0; ok && i < storedCount; ++i)
        ok = ReadRaw(file, &stored[i].wavelength) && ReadRaw(file, &stored[i].pixel);
    for (int i = 0; ok && i < kGainSlots; ++i)
        ok = ReadRaw(file, &gains[i]);
    file.Close();
    if (!ok)
        return false;
    // A stored gain passes the same check as one a client sets: out of range is the unit gain,
    // so the interpolation between slots stays within int.
    for (int i = 0; i < kGainSlots; ++i)
        SetWavelengthGain(i, gains[i]);
    SetPixelCount(storedPixels);
    // A camera of another width resets the points to the defaults above; the stored points
    // are the user's calibration and are fitted to the width the camera has now.
    if (!AllocPoints(storedCount))
        return false;
    for (int i = 0; i < storedCount; ++i)
        points[i] = stored[i];
    return Fit();
}

bool CSpectralCalibration::Save() {
    return SaveVersionedFile(kFileName, kFileVersion, [this](CParamFileStream& file) {
        bool ok = file.WriteInt(pixelCount) == 0 && WriteRaw(file, pointCount);
        for (int i = 0; ok && i < pointCount; ++i)
            ok = WriteRaw(file, points[i].wavelength) && WriteRaw(file, points[i].pixel);
        for (int i = 0; ok && i < kGainSlots; ++i)
            ok = WriteRaw(file, wavelengthGain[i]);
        return ok;
    });
}

bool CSpectralCalibration::CalibrateFromImage(const CZORImage* image) {
    calibratedFromImage = false;
    SetDefaultPoints();
    if (!image || !image->GetRows() || image->x0 != 0 || image->y0 != 0 || image->x1 < 20 || image->y1 < 20)
        return false;
    CSpectrograph spectrograph(1);
    spectrograph.flatField = false;
    // Packed with x in the low and y in the high 16 bits. The window ends at width - 20 and height
    // - 20, which leaves out the last 19 columns and rows; the size check above keeps this corner
    // at 1 or more.
    const uint32_t corner2 = static_cast<uint32_t>(image->x1 + 1 - 20) | static_cast<uint32_t>(image->y1 + 1 - 20) << 16;
    if (spectrograph.SampleSpectrum(image->GetRows(), image->x1 + 1, image->y1 + 1, 0, corner2, nullptr) != 0)
        return false;
    const double* v = spectrograph.samples.get();
    const int n = spectrograph.sampleCount;
    int peaks[3] = {-1, -1, -1};
    int after = -1; // peaks seen after the highest one
    double highest = 0;
    for (int i = 1; i + 1 < n; ++i) {
        if (!(v[i] > 30 && v[i] > v[i - 1] && v[i] > v[i + 1]))
            continue;
        // A new highest peak restarts the count of followers: heights 80, 200, 120, 90 end with
        // 200 in peaks[0] and 120 and 90 behind it. The old height is compared without its
        // fraction, so 200.3 after 200.7 still takes over.
        if (v[i] > std::trunc(highest)) {
            highest = v[i];
            peaks[0] = i;
            after = 0;
        } else if (after >= 0) {
            if (after < 2)
                peaks[after + 1] = i;
            ++after;
        }
    }
    // Exactly two peaks must follow the highest. A third one raises the count to 3 and the image
    // is refused, while lower peaks before the highest do no harm.
    if (after != 2)
        return false;
    if (!AllocPoints(3))
        return false;
    for (int k = 0; k < 3; ++k)
        SetPoint(k, referenceWavelengths[k], spectrograph.firstPixel + peaks[k]);
    calibratedFromImage = Fit();
    return calibratedFromImage;
}

CSpectralCalibration& GetSpectralCalibration() {
    static CSpectralCalibration calibration;
    return calibration;
}

void LoadSpectralCalibration() { GetSpectralCalibration().Load(); }
void ResizeSpectralCalibration(int pixels) { GetSpectralCalibration().SetPixelCount(pixels); }
double SpectralColumnGain(int column) { return GetSpectralCalibration().GetPixelGain(column); }
