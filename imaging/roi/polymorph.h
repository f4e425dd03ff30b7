// A sensor's region of interest: a float shape bound to how it is placed on each image,
// absolutely, in a calibration transform's pixel frame, or relative to a reference sensor's
// result, with the transform it was taught in.
#pragma once

#include "imaging/geometry/shape_point.h"
#include "imaging/shape/shape_opp_points.h"

#include <cstdint>
#include <memory>

class CProduct;
class CTransform;
class CZorIStream;
class CZorOStream;

class CPolymorph {
public:
    enum { kModeAbsolute = 1, kModeRelative = 2, kModeLocal = 3 };
    static constexpr int kMaxRanges = 10;

    CPolymorph();
    virtual ~CPolymorph() = default;
    CPolymorph(const CPolymorph&) = delete;
    CPolymorph& operator=(const CPolymorph&) = delete;

    virtual void Reset();
    virtual int WriteExtra(CZorOStream&) const { return 0; }
    virtual int ReadExtra(CZorIStream&) { return 0; }
    virtual bool SyncFromBounds() { return false; }
    virtual int GetKind() const { return kind; }
    virtual bool HasRanges() const { return false; }
    // A new empty shape of the kind; null for kind 1 or when memory runs out.
    virtual CShapeOPPpoints* CreateShape() const = 0;

    // Full record of the product file; the kind byte is read by the holder.
    int Write(CZorOStream& out, CProduct* product) const;
    int Read(CZorIStream& in, CProduct* product);
    // Local record; the caller reads the kind byte and creates the polymorph.
    int WriteLocal(CZorOStream& out, CProduct* product) const;
    int ReadLocal(CZorIStream& in, CProduct* product);

    int ComputePose(CShapeOffset& pose, CShapeOffset& referencePose, CProduct* product, int buffer, bool flag,
                    int outputNumber) const;
    void MakePixelShape(const CShapeOffset* referencePose, const CTransform* transform,
                        std::unique_ptr<CShapeOPPpoints>* out, const CShapeOPPpoints* source) const;
    void OnTransformChanged(CProduct* product, const CTransform& newT, const CTransform& oldT,
                            CShapeOPPpoints* second);
    void ChangeTransform(const CTransform& newT, const CTransform& oldT, const CShapeOffset& pose);
    int SetShape(const CTransform& transform, const CShapeOPPpoints* source, int16_t id,
                 const CShapeOffset* pose);
    static bool IsPoseFinite(const CShapeOffset& pose);
    void ApplyRanges(CShapeOPPpoints& target) const;
    void RestrictRectangleToRanges(CShapeOPPpoints& target) const;

    int32_t mode = kModeAbsolute;
    int16_t referenceId = -1;
    int16_t ownerId = -1;
    int32_t referenceCounter = -3;
    uint8_t worldMode = 0;
    uint8_t followRotation = 0;
    uint8_t extraFlag = 0;
    uint8_t updated = 0;
    CShapeOffset taughtPose;
    std::unique_ptr<CShapeOPPpoints> shape;
    int32_t changeCounter = -1;
    int16_t transformId = -1;
    double transformCheck = 0.0;
    int32_t kind = 0;

    // Kind-specific parameters; only the kinds that store them use them.
    float param = 0.0f;
    uint8_t kindFlags[3] = {0, 0, 0};
    int32_t rangeCount = 0;
    float ranges[kMaxRanges][2] = {};
    float param2 = 0.0f;

protected:
    void ResetExtra();
    int ReadRanges(CZorIStream& in);
    int WriteRanges(CZorOStream& out) const;
};

// Kinds 1 to 10.
class CPolyShapeEmpty : public CPolymorph {
public:
    CPolyShapeEmpty() { kind = 1; }
    CShapeOPPpoints* CreateShape() const override { return nullptr; }
};
class CPolyShapePoint : public CPolymorph {
public:
    CPolyShapePoint() { kind = 2; }
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeLS : public CPolymorph {
public:
    CPolyShapeLS() { kind = 3; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeEA : public CPolymorph {
public:
    CPolyShapeEA() { kind = 4; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeTA : public CPolyShapeEA {
public:
    CPolyShapeTA() { kind = 5; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    bool HasRanges() const override { return rangeCount > 0; }
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapePL : public CPolymorph {
public:
    CPolyShapePL() { kind = 6; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeRectangle : public CPolymorph {
public:
    CPolyShapeRectangle() { kind = 7; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    bool SyncFromBounds() override;
    bool HasRanges() const override { return rangeCount > 0; }
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeComposite : public CPolymorph {
public:
    CPolyShapeComposite() { kind = 8; }
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapeParallelogram : public CPolymorph {
public:
    CPolyShapeParallelogram() { kind = 9; }
    int WriteExtra(CZorOStream& out) const override;
    int ReadExtra(CZorIStream& in) override;
    CShapeOPPpoints* CreateShape() const override;
};
class CPolyShapePointlist : public CPolymorph {
public:
    CPolyShapePointlist() { kind = 10; }
    CShapeOPPpoints* CreateShape() const override;
};

// The slot in a sensor that owns its polymorph.
class CPolymorphHolder {
public:
    // A new polymorph of kind 1..10 with its empty shape; -78 for any other kind or no memory.
    // The holder must be empty.
    int Create(int kind);
    int Read(CZorIStream& in, CProduct* product, int16_t ownerId);
    CPolymorph* Get() const { return polymorph.get(); }

    std::unique_ptr<CPolymorph> polymorph;
};
