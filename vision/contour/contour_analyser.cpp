#include "vision/contour/contour_analyser.h"

#include "foundation/alarm/alarm.h"
#include "vision/contour/model_contour_list.h"

void CContourAnalyser::Reset() {
    smoothed.Free();
    rawCurvature.Free();
    marks.Free();
    runSegments.Reset();
    mergeA.Reset();
    mergeB.Reset();
}

bool CContourAnalyser::Analyse(CModelContour&, int32_t, int32_t) {
    return true;
}

bool CModelContourList::AnalyseAll(int32_t bendThreshold, int32_t cornerThreshold, CAlarm* cancel) {
    for (int32_t i = 0; i < count; ++i) {
        if (cancel && cancel->IsExpired())
            return false;
        analyser.Analyse(*Get(i), bendThreshold, cornerThreshold);
    }
    return true;
}
