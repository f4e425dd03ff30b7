#pragma once
// Region unwarping of the OCR tool: the text region of the image (a rectangle, parallelogram or
// arc band) is copied into an upright grey image whose rows run along the text, and warps map
// points between that image and the camera image.

#include "imaging/shape/shape_opp_points.h"

#include <cstdint>

class CAlarm;
class CBorderedImage;
class CShapeOPPpointsTA;

// The grey plane the region is read from: pixel (0, 0) is the window's top-left corner.
struct OcrImageView {
    const uint8_t* pixels = nullptr;
    int32_t pitch = 0;
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0; // the window's corner in image coordinates
};

// n bilinear samples from (x0, y0) to (x1, y1), both ends included, in 10-bit fixed point,
// written dstStep bytes apart. The 2 x 2 neighbourhood of a sample is clamped to the view, so
// no sample reads outside it.
void OcrSampleLine(uint8_t* dst, int32_t dstStep, double x0, double y0, double x1, double y1, int32_t n,
                   const OcrImageView& view);

// Fill the unwarped image; 0, -64 no image or no memory, -70 cancelled.
int CopyParallelogram(CBorderedImage& out, const CShapePoint& a, const CShapePoint& b, const CShapePoint& c,
                      const OcrImageView& view, CAlarm* cancel);
int CopyAnnulus(CBorderedImage& out, const CShapeOPPpointsTA& band, const OcrImageView& view, CAlarm* cancel);
// By the region's kind: arc band, rectangle (its first three corners) or parallelogram; any
// other kind -75.
int WarpOcrRegion(CBorderedImage& out, const CShapeOPPpoints* region, const OcrImageView& view,
                  CAlarm* cancel);

// Maps between unwarped (column, row) and image (x, y) coordinates.
class CShapeWarp {
public:
    virtual ~CShapeWarp() = default;
    virtual bool Forward(int16_t out[2], const int16_t in[2]) const = 0;
    virtual bool Inverse(double out[2], const double in[2]) const = 0;
    // The inverse truncated toward zero to int16.
    bool InverseToInt(int16_t out[2], const double in[2]) const;
};

class CParallelogramWarp : public CShapeWarp {
public:
    CParallelogramWarp(const CShapePoint& a, const CShapePoint& b, const CShapePoint& c);
    bool Forward(int16_t out[2], const int16_t in[2]) const override;
    bool Inverse(double out[2], const double in[2]) const override;

private:
    double m_x, m_y;   // corner A
    double m_ax, m_ay; // column axis: unit B - A
    double m_bx, m_by; // row axis: unit C - B
    double m_k;        // inverse determinant
};

class CToroidWarp : public CShapeWarp {
public:
    CToroidWarp(const CShapeOPPpointsTA& band, int32_t width);
    bool Forward(int16_t out[2], const int16_t in[2]) const override;
    bool Inverse(double out[2], const double in[2]) const override;

private:
    double m_cx, m_cy;
    double m_r0;
    int32_t m_extent;
    double m_a0;
    double m_step;
};

// The warp of a region for an unwarped image of the given width; null for other kinds or no
// memory. The caller deletes it.
CShapeWarp* CreateOcrWarp(const CShapeOPPpoints* region, int32_t width);
