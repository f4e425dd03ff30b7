#pragma once
// The image layer: name, copies, the stream form and the transfer over a terminal session.
//
// Stream form: the header (window corners as shorts, bytes per pixel and level as bytes, row bytes
// and rows as ints, bilevel as bool, total bytes as unsigned int, valid as bool, the four plane
// means as doubles; 56 bytes in the binary encoding), then, when valid, each plane of the class as
// total bytes of raw bytes.
//
// Session records: a header record (code, -1, image type, header) and chunk records (code, plane,
// offset, length, raw bytes), each sent as one reply.

#include "imaging/image/base_image_data.h"

class CRunRegion;
struct TMState;

// Sizes of one plane that a header from a stream or a client may ask for.
constexpr int32_t kMaxReceivedPlaneBytes = 64 << 20;

// The header fields as they travel.
struct CImageHeader {
    int16_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
    uint8_t bytesPerPixel = 1;
    uint8_t level = 0;
    int32_t rowBytes = 0;
    int32_t rows = 0;
    bool bilevel = false;
    uint32_t totalBytes = 0;
    bool valid = false;
    double means[4] = {};

    // True when the sizes cover the window, so the planes built from them are addressed only
    // inside their memory.
    bool Fits() const;
};

class CZORImage : public virtual CBaseImageData {
public:
    CZORImage();
    ~CZORImage() override = default;

    void Reset();
    CZORString GetName() const;
    void SetName(const char* name);
    bool CopyFrom(const CZORImage* source, bool name);

    int WriteHeader(CZorOStream& stream) const;
    // 0, -78 when the stream fails or the sizes do not fit the window (the image is then unchanged).
    int ReadHeader(CZorIStream& stream);
    // Header, then the class's planes when valid.
    int Write(CZorOStream& stream) override;
    // 0; -78 for a failed or malformed record; -64 when the planes cannot be allocated.
    int Read(CZorIStream& stream) override;

    double GetGreyMean() const override { return means[0]; }
    void SetGreyMean(double v) override { means[0] = v; }
    double GetRedMean() const override { return means[1]; }
    void SetRedMean(double v) override { means[1] = v; }
    double GetGreenMean() const override { return means[2]; }
    void SetGreenMean(double v) override { means[2] = v; }
    double GetBlueMean() const override { return means[3]; }
    void SetBlueMean(double v) override { means[3] = v; }

    virtual bool Duplicate(CZORImage** out);
    virtual bool CopyRect(const CZORImage* source, CPackedPoint origin, CPackedPoint end, int plane);
    virtual bool CopyRectScaled(const CZORImage* source, CPackedPoint origin, CPackedPoint end);
    virtual bool CreateSameKind(CZORImage** out);
    virtual void FillOutsideRegion(const CRunRegion& region, uint8_t value);
    virtual void FillRegion(const CRunRegion& region, uint8_t value);
    virtual bool SendToChannel(TMState* session, uint8_t code);
    // One record whose code byte the caller has already read.
    virtual bool ReceiveFromChannel(TMState* session);
    virtual bool WritePgm(const char* path);

protected:
    // Planes of the stream form, in order; the count.
    virtual int StreamPlanes(int* planes) const;
    // Planes sent to a session, in order; the count.
    virtual int ChannelPlanes(int* planes) const;
    // Memory for the geometry just read or received.
    virtual bool AllocateImageMemory() { return true; }
    // Drops the pixel memory and row tables, keeping the geometry.
    virtual void ReleasePlanes() {}
    // Types a received header may give this class.
    virtual bool AcceptsImageType(int32_t type) const;

    uint8_t m_named = 0;

private:
    bool SendPlane(TMState* session, uint8_t code, int plane);
};
