#pragma once
// The emulated camera drivers: one class per sensor family of the camera
// models, with the sensor's geometry (size, rows, row layout, window alignment,
// pixel pitch) as the firmware expects it. Acquisitions go to the image-file
// digitizer instead of a sensor.

#include "inspection/acquisition/ccd_driver.h"

class CCcdEmulator : public CCcdDriver {
public:
    int Reset() override;
    int SetParams(const CImagingParams& params) override;
    int SetBuffer(int slot) override;
    int StartAcquisition(int mode) override;
    int SetSetting(int index, int32_t value) override;
    int GetSetting(int index, int32_t* a, int32_t* b, int32_t* c) override;
    bool IsSoftwareTrigger() override { return true; }
    void ClampRows() override;
    int AlignWindow(int16_t*) override { return 0; }
    int GetWindowWidth(const int16_t w[4]) override { return w[2] - w[0] + 1; }
    int FillRowTable(const int16_t window[4], uint8_t** table, uint8_t* base) override;
    int Probe() override;
    void GetPixelPitch(float* width, float* height) override {
        *width = m_pixelPitch;
        *height = m_pixelPitch;
    }

    // Rows of the row table: the sensor height unless a family says otherwise.
    virtual int32_t RowTableRows() { return m_height; }

    int16_t m_hOffset = 0; // bytes before the first pixel of a row
    int16_t m_vOffset = 0;
    float m_pixelPitch = 0;
    const int32_t* m_imagerTypes = nullptr; // imager types this driver plays, ends with -1

protected:
    static int32_t ImagerType();
    void SetGeometry(const char* name, int16_t id, int16_t width, int16_t height, int32_t defaultRows,
                     int32_t minRows, int32_t maxRows, float pitch, const int32_t* types);

    int m_slot = -1;
    int m_mode = 0;
};

class CCcdSony : public CCcdEmulator {
public:
    int GetImageBufferSize() override;
};

class CCcdKq16 : public CCcdSony {
public:
    CCcdKq16();
    int GetImageBufferSize() override;
    int32_t m_bufferSize = 0;
};

class CCcdKq2 : public CCcdSony {
public:
    CCcdKq2();
    int AlignWindow(int16_t window[4]) override;
    int GetWindowWidth(const int16_t window[4]) override;
    int GetImageBufferSize() override;
    int32_t m_bufferSize = 0;
};

class CCcdKq3 : public CCcdSony {
public:
    CCcdKq3();
};

class CCcdKq4 : public CCcdSony {
public:
    CCcdKq4();
};

class CCcdKq17 : public CCcdEmulator {
public:
    CCcdKq17();
    int GetImageBufferSize() override;
    void ClampRows() override;
    int32_t GetRows() override { return m_ownRows; }
    int32_t RowTableRows() override { return m_ownRows; }
    int32_t m_ownRows = 480;
};

class CCcdKq5 : public CCcdEmulator {
public:
    CCcdKq5();
    int GetImageBufferSize() override;
    CImagingParams& ApplyParamDefaults(CImagingParams& params) override;
    void ClampRows() override;
    int32_t GetRows() override { return m_ownRows; }
    int32_t m_ownRows = 1024;
};

class CCcdKq0 : public CCcdEmulator {
public:
    CCcdKq0();
    int AlignWindow(int16_t window[4]) override;
    int GetWindowWidth(const int16_t window[4]) override;
    int GetImageBufferSize() override;
    int32_t RowTableRows() override { return 480; }
};

// The global drivers in table order, and the parameters of the acquisition in progress.
constexpr int kEmulatedDriverCount = 7;
CCcdEmulator* GetEmulatedDriver(int index);
// Enters the emulated drivers in the camera driver table, in the order GetEmulatedDriver lists them.
void RegisterEmulatedCcdDrivers();
CImagingParams& GetEmulatorImagingParams();
