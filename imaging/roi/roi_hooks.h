// What the region-of-interest binding needs of the inspection layer: products, their sensors and
// the sensors' result records. The inspection layer implements these hooks and registers them at
// start-up; until then every lookup finds nothing.
#pragma once

#include "imaging/geometry/shape_point.h"

#include <cstdint>

class CProduct;
class CSensor;
class CSensorOutput;
class CPolymorph;
class CShapeOPPpoints;

class CRoiHooks {
public:
    virtual ~CRoiHooks() = default;
    // The sensor with that id in the product's sensor ring, or null.
    virtual CSensor* FindSensor(CProduct* product, int16_t id) = 0;
    // Output number n of output buffer 0 or 1, or null.
    virtual CSensorOutput* GetOutput(CSensor* sensor, int buffer, int number) = 0;
    // The calibration transform id the product's sensors work in.
    virtual int16_t GetTransformId(CProduct* product) = 0;
    // The sensor's own region of interest, or null.
    virtual CPolymorph* GetRoi(CSensor* sensor) = 0;

    // Fields of a result record.
    virtual int GetStatus(CSensorOutput* output) = 0; // negative: failed; 100: not available
    virtual CShapeOffset& FirstPose(CSensorOutput* output) = 0;
    virtual CShapeOffset& SecondPose(CSensorOutput* output) = 0;
    virtual int32_t& RoiCounter(CSensorOutput* output) = 0;
    virtual CShapeOPPpoints* GetRegionShape(CSensorOutput* output) = 0;
    // Replaces the record's region shape (the record takes ownership; null empties it).
    virtual void SetRegionShape(CSensorOutput* output, CShapeOPPpoints* shape) = 0;
    // The record's pose for a frame, and the frame pose nearest to a point.
    virtual CShapeOffset GetFrame(CSensorOutput* output, int frame) = 0;
    virtual CShapeOffset GetNearestFrame(CSensorOutput* output, double x, double y) = 0;
};

// Registers the hooks (null removes them); the object must outlive every use.
void SetRoiHooks(CRoiHooks* hooks);
CRoiHooks* GetRoiHooks();
