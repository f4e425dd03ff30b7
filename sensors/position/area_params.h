#pragma once
// The parameter records of the 2D Position family: blob settings (tag 9), template settings
// (tag 4) and the extra record (tag 3). The counting tool's records carry its count limits and,
// for blobs, the tolerance pairs around the learned blob.

#include "vision/blob/blob_model.h"

#include <atomic>
#include <cstdint>

class CZorIStream;
class CZorOStream;
class CZorStream;

// A stream that failed or ran out before a record was complete.
bool StreamBroken(const CZorStream& s);

struct CAreaBlobParams {
    explicit CAreaBlobParams(bool isCounting) : counting(isCounting) {}

    int Read(CZorIStream& s);
    int Write(CZorOStream& s) const;

    uint16_t minScore = 70; // percent
    uint8_t spare = 0;
    uint16_t featureMask = BLOB_SELECT_AREA;
    uint8_t angleKind = 3; // 0 PA 180, 1 PA 360, 2 farthest point, 3 none
    uint16_t sortKey = 10; // 10: no sorting
    // Counting only.
    CBlobFeatureLimits tolerances;
    bool useModelScore = true;
    int32_t minCount = -1;
    int32_t maxCount = -1;

    // Not stored. The request is raised by command threads and consumed by the inspection.
    bool counting;
    std::atomic<bool> trainRequest{false};
    std::atomic<int16_t> trainingBlobIndex{-1};
};

struct CAreaTemplateParams {
    explicit CAreaTemplateParams(bool isCounting) : counting(isCounting) {}

    int Read(CZorIStream& s);
    int Write(CZorOStream& s) const;

    uint16_t minScore = 70; // percent
    uint8_t spare = 0;
    uint16_t maxObjects = 2; // counting only
    uint16_t spacing = 10;   // pixels between two candidates in x and y
    int32_t minCount = -1;   // counting only
    int32_t maxCount = -1;

    bool counting;
    std::atomic<bool> trainRequest{false};
    int32_t templateOption = 1;
};

// Stored and restored; no inspection reads it.
struct CAreaExtraParams {
    int Read(CZorIStream& s);
    int Write(CZorOStream& s) const;

    float f = 0.9f;
    int8_t b = 3;
    int16_t s1 = -15, s2 = 15, s3 = 10;
    uint8_t u = 100;
    int32_t i = 100;
};
