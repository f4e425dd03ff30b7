#pragma once
// CSpectroData: one spectrum, a named global data object (kind 4) holding one sample per pixel
// column of a column range, with its peak and CIE colour values. CSpectrograph samples one from
// an image window. CColorimetryTables turns a spectrum resampled at 360..780 nm into tristimulus
// and L*a*b* values. The spectrum list matches live spectra against taught ones.

#include "imaging/globalobj/link_list_mgr.h"
#include "imaging/image/image_buffer.h"

#include <cstdint>
#include <memory>

class CAlarm;
struct TMState;

class CSpectroData : public CGlobalDataObject {
public:
    explicit CSpectroData(int32_t number = -1);
    ~CSpectroData() override = default;

    void Init(int32_t number);
    void SetId(int32_t number);
    bool Allocate(int n);
    void GetPixelRange(int32_t* first, int32_t* last) const {
        *first = firstPixel;
        *last = lastPixel;
    }
    void GetWavelengthRange(int32_t* first, int32_t* last) const;
    void FindPeak();
    // One byte per wavelength from..to by step: false for a zero step or a short buffer.
    bool Resample(uint8_t* buffer, int bufferLength, int fromNm, int toNm, int stepNm) const;
    int32_t Distance(const CSpectroData& taught) const;
    void ScaledCopy(const CSpectroData& source, double factor);
    virtual bool CopyFrom(const CSpectroData& source, bool copyName);
    int Write(CZorOStream& stream) override;
    int Read(CZorIStream& stream) override;
    // A client update: -1 and a header, or a start and end index and those samples.
    bool ReadSampleRange(CZorIStream& stream);
    // The record without samples.
    int WriteHeader(CZorOStream& stream);

    std::unique_ptr<double[]> samples;
    int32_t labL = 0, labA = 0, labB = 0, chroma = 0, hue = 0;
    int32_t tristimulusX = 0, tristimulusY = 0, tristimulusZ = 0;
    int32_t peakValue = 0;
    int32_t peakPixel = -1;
    int32_t firstWavelength = 0, lastWavelength = 0;
    int32_t peakWavelength = 0;
    int32_t sampleCount = 0;
    int32_t firstPixel = 0, lastPixel = 0;

private:
    int ReadHeader(CZorIStream& stream, int32_t count);
    // The peak and colour values, not the samples.
    void CopyMeasures(const CSpectroData& source);
};

class CSpectrograph : public CSpectroData {
public:
    explicit CSpectrograph(uint8_t orientation = 1, int32_t number = -1);

    // Samples the window between two packed corners (x low, y high half) of a width x height image
    // given by its row table. 0, -65 window outside the image, -70 cancelled, -64 no memory.
    int SampleSpectrum(uint8_t* const* rows, int width, int height, uint32_t corner1, uint32_t corner2,
                       CAlarm* cancel);
    // Samples the window of a camera image. With flatField and a taught field-of-view background,
    // the window is first corrected (see correctedImage): the background subtracted and, with
    // applyGain, the gain reference applied (-64 when a correction fails). The image itself is
    // only read.
    int SampleSpectrum(CZORImage* image, uint32_t corner1, uint32_t corner2, CAlarm* cancel);

    bool flatField = true;
    bool applyGain = false;
    uint8_t boxWidth = 1, boxHeight = 1;
    uint8_t orientation = 1;
    int32_t windowLeft = -1, windowTop = -1, windowRight = -1, windowBottom = -1;
    int32_t bandLength = -1;
    // The image corrected by the field-of-view balance at the last sampling; null when the
    // sampling read the image as it was.
    CZORImage* correctedImage = nullptr;

private:
    CImageBuffer m_subtracted, m_gained;
};

class CColorimetryTables {
public:
    static constexpr int kSlots = 43; // 360, 370, ..., 780 nm
    CColorimetryTables();
    // X, Y, Z x 10000 against the white point; L*, a*, b*, C* x 100, hue in 1/100 degree.
    void ComputeTristimulus(const uint8_t* resampled, int32_t* x, int32_t* y, int32_t* z, int32_t* l,
                            int32_t* a, int32_t* b, int32_t* c, int32_t* h, int set) const;

    struct Set {
        int32_t weights[3][kSlots];
        int32_t white[3];
    };
    Set sets[3];
};

template <> class CLinkListMgr<CSpectroData> : public CLinkListBase<CSpectroData> {
public:
    void SetMatchParams(uint8_t mode, int32_t windowNm);
    // The nearest taught spectrum, or null; its position and distance.
    CSpectroData* FindNearest(const CSpectroData& live, int32_t scaleTolerance, int32_t* distanceOut,
                              int32_t* positionOut);
    // Header, then per spectrum its header record and its samples in chunks. False when the
    // message stream has no room for a sample.
    bool SendAll(TMState* session);

    uint8_t matchMode = 0;
    int32_t peakWindow = 0;
};
