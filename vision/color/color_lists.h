#pragma once
// The colour sensors' lists: colours (CColorData) with nearest-colour search, and taught colours
// (CClusterData, a list of which is a colour model) with teaching, merging, copying, drawing and
// the client records.

#include "imaging/globalobj/link_list_mgr.h"
#include "vision/color/cluster_data.h"
#include "vision/color/color_data.h"

#include <cstdint>

class CImageDraw;
class CRunRegion;
struct CIntRect;
struct TMState;

template <> class CLinkListMgr<CColorData> : public CLinkListBase<CColorData> {
public:
    static constexpr int32_t kNoMatch = 195075;

    CLinkListMgr() { ResetMatchParams(); }

    void ResetMatchParams() {
        normalise = 0;
        useDeviation = 0;
        deviationWeight = 50;
    }
    void SetMatchParams(uint8_t norm, uint8_t deviation, int32_t weight, int32_t intensity) {
        normalise = norm;
        useDeviation = deviation;
        deviationWeight = weight;
        intensityTolerance = intensity;
    }
    // Position of the colour nearest to sample among the enabled ones of its mode that the
    // selection (one flag per position, may be null) admits; -1 and 195075 when none.
    int FindNearest(const CColorData& sample, int metric, const uint8_t* selection, int32_t* diffOut,
                    int32_t* distanceOut);
    // Header, then one message per colour. True.
    bool SendAll(TMState* session);

    uint8_t normalise = 0;
    uint8_t useDeviation = 0;
    int32_t deviationWeight = 50;
    int32_t intensityTolerance = 0;

protected:
    void BeforeRead() override { ResetMatchParams(); }
};

template <> class CLinkListMgr<CClusterData> : public CLinkListBase<CClusterData> {
public:
    // Teaches the last colour: a grey range on grey camera models, its statistics on colour ones.
    // Always false.
    bool TeachLast(int32_t tolerance, bool useCylinder, int8_t lowerTolerance, int8_t upperTolerance,
                   bool useCone, int8_t coneLimit, int first, int last);
    // Appends a colour uniting several: every colour without input, else a count and positions.
    bool MergeInto(CZorIStream* input);
    CLinkListMgr& AppendCopies(const CLinkListMgr& other);
    // Marks the matching pixels of every eligible colour of the image's mode in the region.
    void DrawMatches(CImageDraw& draw, const CRunRegion& region, bool imageIsColor, const uint8_t* selection);
    // The same within a rectangle of the image.
    void DrawMatches(CImageDraw& draw, const CIntRect& rect, bool imageIsColor, const uint8_t* selection);
    // Header, then per colour its parameters and the runs of its table. False when the message
    // stream has no room for a run.
    bool SendAll(TMState* session);

    int32_t reserved = 0;
};

using CColorModel = CLinkListMgr<CClusterData>;

// Runs of set entries of a table, as the client records carry them: (first, length) pairs.
template <class F> void ForEachTableRun(const uint8_t* table, int length, F&& f) {
    for (int i = 0; i < length;) {
        if (!table[i]) {
            ++i;
            continue;
        }
        int j = i;
        while (j < length && table[j])
            ++j;
        f(i, j - i);
        i = j;
    }
}

// The colour models of the global objects ("Color" list), written and read by their parameter
// records.
void RegisterColorModelFactory();
