// The flaw output's lifecycle: creating, clearing and deleting its work objects.

#include "vision/blob/blob_feature_extractor.h"
#include "vision/contour/model_contour_list.h"
#include "vision/filters/subtract_filter.h"
#include "vision/filters/warp_filters.h"
#include "vision/flaw/displacement_local.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/matcher/pyramid_matcher.h"

#include <cstdlib>
#include <new>

namespace {

// Fills the slot only when it is null, so a second initialisation keeps the objects already there.
// The slot therefore has to hold null or a live object beforehand; a failed allocation leaves it
// null.
template <class T> bool Create(T*& slot) {
    if (!slot)
        slot = new (std::nothrow) T();
    return slot != nullptr;
}

void ZeroCounters(FFD_OUTPUT* out) {
    out->flawCount = 0;
    out->locateScore = 0;
    out->fitScore = 0;
    out->flawArea = 0;
    out->learnRemaining = 0;
    out->learnedCount = 0;
}

// flawList is plain memory and goes through free, the two objects through delete. Nulling the
// pointers lets clearing and freeing follow each other without a double release.
void FreeRunObjects(FFD_OUTPUT* out) {
    std::free(out->flawList);
    out->flawList = nullptr;
    delete out->differenceImage;
    out->differenceImage = nullptr;
    delete out->roiRegion;
    out->roiRegion = nullptr;
}

bool HasWorkObjects(const FFD_OUTPUT* out) {
    return out->edgeCheck && out->contourCheck && out->liveContours && out->workImage && out->blobs &&
           out->matcher && out->subtract && out->warp;
}

} // namespace

// The run pointers are overwritten with null, not freed, so a record that still holds results has
// to pass through FfdClearOutput or FfdFreeOutput first.
int FfdInitOutput(FFD_OUTPUT* out) {
    if (!out)
        return -64;
    ZeroCounters(out);
    out->learning = 1;
    out->flawList = nullptr;
    out->differenceImage = nullptr;
    out->roiRegion = nullptr;
    bool ok = Create(out->blobs);
    // Create stands left of && so that it runs even after an earlier failure. On -64 the record
    // may be partly built, which FfdFreeOutput can still take apart.
    ok = Create(out->matcher) && ok;
    ok = Create(out->liveContours) && ok;
    ok = Create(out->workImage) && ok;
    ok = Create(out->subtract) && ok;
    ok = Create(out->warp) && ok;
    ok = Create(out->edgeCheck) && ok;
    ok = Create(out->contourCheck) && ok;
    if (out->matcher && out->edgeCheck)
        out->matcher->distance = out->edgeCheck;
    return ok ? 0 : -64;
}

int FfdClearOutput(FFD_OUTPUT* out) {
    // A partly built record is refused before anything in it changes.
    if (!out || !HasWorkObjects(out))
        return -64;
    ZeroCounters(out);
    out->pose = CSimilarityPose();
    FreeRunObjects(out);
    if (out->workImage->valid && out->workImage->GetRows())
        out->workImage->Fill(0);
    out->edgeCheck->Clear();
    out->contourCheck->Clear();
    out->blobs->FreeTables();
    out->matcher->Clear();
    return 0;
}

void FfdFreeOutput(FFD_OUTPUT* out) {
    if (!out)
        return;
    FreeRunObjects(out);
    // The matcher borrows edgeCheck, which the record owns and deletes below, so the link is cut
    // before either object goes.
    if (out->matcher)
        out->matcher->distance = nullptr;
    delete out->matcher;
    out->matcher = nullptr;
    delete out->edgeCheck;
    out->edgeCheck = nullptr;
    delete out->contourCheck;
    out->contourCheck = nullptr;
    delete out->liveContours;
    out->liveContours = nullptr;
    delete out->workImage;
    out->workImage = nullptr;
    delete out->blobs;
    out->blobs = nullptr;
    delete out->subtract;
    out->subtract = nullptr;
    delete out->warp;
    out->warp = nullptr;
}
