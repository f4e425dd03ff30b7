#pragma once
// CSpectralCalibration: which wavelength each pixel column of a spectral camera sees, and how
// strongly each column is amplified. A few calibration points (wavelength, column) are fitted by
// a line (two points) or a parabola (three or more); the fit gives the column -> wavelength and
// wavelength -> column tables, and the gains at 360..780 nm give the column gains. Kept in
// "SPECTRAL_CAL.def". One instance for the whole camera.

#include <cstdint>
#include <memory>

class CZORImage;

class CSpectralCalibration {
public:
    static constexpr uint32_t kFileVersion = 0x20040625;
    static constexpr const char* kFileName = "SPECTRAL_CAL.def";
    static constexpr int kWavelengths = 1000;
    static constexpr int kGainSlots = 43; // 360, 370, ..., 780 nm
    static constexpr int32_t kUnitGain = 9999;
    // A column count is a sensor's width, which the drivers keep in 16 bits: a file claiming more
    // is damaged, and its count must not size the gain table.
    static constexpr int32_t kMaxPixels = INT16_MAX;

    struct Point {
        double wavelength = 0.0; // nm
        double pixel = 0.0;      // column
    };

    CSpectralCalibration();

    bool SetPixelCount(int n);
    bool AllocPoints(int n);
    bool SetPoint(int index, double wavelength, double pixel);
    bool SetDefaultPoints();
    bool Fit();
    void UpdatePixelGains();
    int32_t GetPixelGain(int column) const;
    int GetWavelengthPixel(int nm) const;
    // The wavelength a column sees; 0 outside the table.
    int GetPixelWavelength(int column) const;
    int32_t SetWavelengthGain(int slot, int32_t gain);
    bool Load();
    bool Save();
    // From the image of the reference lamp (the camera's current image): its three lines give
    // three points. False, with the default points, when they are not found.
    bool CalibrateFromImage(const CZORImage* image);

    int GetPointCount() const { return pointCount; }
    const Point* GetPoints() const { return points.get(); }
    int GetPixelCount() const { return pixelCount; }
    double GetPixelsPerNm() const { return pixelsPerNm; }
    const int16_t* PixelWavelengths() const { return pixelWavelength.get(); }
    const int16_t* WavelengthPixels() const { return wavelengthPixel.get(); }
    bool CalibratedFromImage() const { return calibratedFromImage; }

    double coefA = 0.0, coefB = 0.0, coefC = 0.0;
    int32_t wavelengthGain[kGainSlots];
    int32_t referenceWavelengths[3] = {588, 668, 707};

private:
    bool saveHookRegistered = false;
    bool calibratedFromImage = false;
    std::unique_ptr<Point[]> points;
    int32_t pointCount = 0;
    double pixelsPerNm = 0.0;
    std::unique_ptr<int16_t[]> pixelWavelength;
    std::unique_ptr<int16_t[]> wavelengthPixel;
    int32_t pixelCount = 0;
    std::unique_ptr<int32_t[]> pixelGain;
};

CSpectralCalibration& GetSpectralCalibration();

// What start-up fills in for acquisition and the field-of-view balance.
void LoadSpectralCalibration();
void ResizeSpectralCalibration(int pixels);
double SpectralColumnGain(int column);
