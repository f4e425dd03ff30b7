/*
 * Measures how closely labelled blobs match a stored blob model, and filters, sorts and picks
 * blobs by the same per-label tables. SetSelection has to run first, because its mask, weights and
 * weight sum steer the teaching, scoring and filtering that follow. TakeFromBlob copies one blob's
 * measurements into the model's values, which ScoreBlobs and FilterByTolerance then compare with
 * live blobs. MatchModelList repeats the scoring over named model sets from the global store. The
 * free functions at the end need only the extractor. Apart from the bounding boxes, feature tables
 * are read as found and not computed here.
 */
#include "vision/blob/blob_model.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "vision/blob/blob_features.h"

#include <algorithm>
#include <new>
#include <vector>

using CBlobFeatures = CBlobFeatureExtractor::CBlobFeatures;

// This specialisation must be declared before CGlobalDataModel<CBlobFeatures> is first
// instantiated, so it stands ahead of the CBlobModelSet uses below.
template <> struct GlobalModelElementIo<CBlobFeatures> {
    static int Write(CBlobFeatures& model, CZorOStream& stream) { return model.WriteValues(stream); }
    static int Read(CBlobFeatures& model, CZorIStream& stream) { return model.ReadValues(stream); }
};

namespace {

using CBlobModelSet = CGlobalDataModel<CBlobFeatures>;

// Running out of memory gives a null pointer here, not an exception.
CGlobalDataObject* NewBlobModelSet(int32_t type) { return new (std::nothrow) CBlobModelSet(type); }

// The area group may not have been computed; the label table's own area then stands in, so that
// table must exist whenever x.area is null.
double LiveArea(const CBlobFeatureExtractor& x, int l) {
    return x.area ? x.area[l] : static_cast<double>(x.labelTable[l].area);
}

// A table that was not computed reads as 0, which spares the callers a test for each feature.
template <class T> double At(const std::unique_ptr<T[]>& table, int l) { return table ? static_cast<double>(table[l]) : 0.0; }

} // namespace

void RegisterBlobModelFactory() { RegisterGlobalObjectFactory(GLOBAL_BLOB_MODEL, NewBlobModelSet); }

// Resets the measured values only; selection, weights and limits stay as they are.
void CBlobFeatures::ClearValues() { values = CValues(); }

// The order and width of the reads must mirror WriteValues exactly, or later fields get the wrong
// bytes. The centroid is not in the stream, so it keeps its former value. Results are ORed, so
// every read is attempted and any nonzero result becomes -78; fields may have changed by then.
int CBlobFeatures::ReadValues(CZorIStream& stream) {
    int r = stream.ReadDouble(&values.area);
    r |= stream.ReadDouble(&values.perimeter);
    r |= stream.ReadUChar(&values.intensity);
    r |= stream.ReadDouble(&values.eccentricity);
    r |= stream.ReadDouble(&values.compactness);
    r |= stream.ReadDouble(&values.radius);
    r |= stream.ReadUChar(&values.red);
    r |= stream.ReadUChar(&values.green);
    r |= stream.ReadUChar(&values.blue);
    return r ? -78 : 0;
}

// Changing the order or adding a field here needs the same change in ReadValues and makes data
// already stored unreadable in the new layout.
int CBlobFeatures::WriteValues(CZorOStream& stream) const {
    int r = stream.WriteDouble(values.area);
    r |= stream.WriteDouble(values.perimeter);
    r |= stream.WriteUChar(values.intensity);
    r |= stream.WriteDouble(values.eccentricity);
    r |= stream.WriteDouble(values.compactness);
    r |= stream.WriteDouble(values.radius);
    r |= stream.WriteUChar(values.red);
    r |= stream.WriteUChar(values.green);
    r |= stream.WriteUChar(values.blue);
    return r ? -78 : 0;
}

// Derives from the selected features both the divisor for scoring and the feature groups that have
// to be computed. The array w must hold kWeights entries.
void CBlobFeatures::SetSelection(const float* w, uint16_t mask, int angleKind) {
    std::copy(w, w + kWeights, weights);
    weightSum = 0;
    selectionMask = static_cast<uint16_t>(mask | BLOB_SELECT_ALWAYS);
    // 0xd is area, centroid and box, needed for every selection. Each angle kind adds its own
    // group plus its prerequisites: 0x12d adds second moments and the 180-degree angle, 0x36d
    // further adds third moments and the 360-degree angle, 0xc0d adds the farthest point and its
    // angle. Other kinds keep 0xd.
    computationFlags = 0xd;
    if (angleKind == 0)
        computationFlags = 0x12d;
    else if (angleKind == 1)
        computationFlags = 0x36d;
    else if (angleKind == 2)
        computationFlags = 0xc0d;
    // Each row gives a selection bit, its index in weights and the groups it needs, prerequisites
    // included. Eccentricity's 0x1a5, for example, brings in area, centroid, second moments and
    // the 180-degree angle. Selecting radius with angle kind 0 turns 0x12d into 0x152d. The weight
    // indices must agree with those used in ScoreBlobs.
    struct {
        uint16_t bit;
        int weight;
        uint16_t flags;
    } const table[] = {{BLOB_SELECT_AREA, 0, 0},          {BLOB_SELECT_PERIMETER, 1, 0x11},
                       {BLOB_SELECT_INTENSITY, 4, 0x2},    {BLOB_SELECT_ECCENTRICITY, 5, 0x1a5},
                       {BLOB_SELECT_COMPACTNESS, 6, 0x11}, {BLOB_SELECT_RADIUS, 8, 0x1405},
                       {BLOB_SELECT_COLOR, 9, 0x2000}};
    for (const auto& f : table)
        if (selectionMask & f.bit) {
            weightSum += weights[f.weight];
            computationFlags |= f.flags;
        }
    // Keeps the division in ScoreBlobs defined when no weight counts. It also means that weights
    // adding up to 0.5 give a perfect match a score of 50, not 100.
    if (weightSum < 1)
        weightSum = 1;
}

// Stores blob l as the model. The groups in computationFlags should be computed beforehand, since
// a missing table is stored as 0. Features that are not selected keep their previous values, and a
// label that is no blob returns -78 with nothing changed.
int CBlobFeatures::TakeFromBlob(CBlobFeatureExtractor& x, int, int l) {
    if (!x.IsBlobLabel(l))
        return -78;
    // The centroid is taken whatever the selection; the X table's presence stands for both, so the
    // two must be allocated together.
    if (x.centroidX16) {
        values.centroidX16 = x.centroidX16[l];
        values.centroidY16 = x.centroidY16[l];
    }
    if (selectionMask & BLOB_SELECT_AREA)
        values.area = LiveArea(x, l);
    if (selectionMask & BLOB_SELECT_INTENSITY)
        values.intensity = x.meanGrey ? x.meanGrey[l] : 0;
    if (selectionMask & BLOB_SELECT_ECCENTRICITY)
        values.eccentricity = At(x.eccentricity, l);
    if (selectionMask & BLOB_SELECT_RADIUS)
        values.radius = At(x.radius, l);
    if (selectionMask & BLOB_SELECT_PERIMETER)
        values.perimeter = At(x.perimeter, l);
    if (selectionMask & BLOB_SELECT_COMPACTNESS)
        values.compactness = At(x.compactness, l);
    if (selectionMask & BLOB_SELECT_COLOR) {
        values.red = x.meanRed ? x.meanRed[l] : 0;
        values.green = x.meanGreen ? x.meanGreen[l] : 0;
        values.blue = x.meanBlue ? x.meanBlue[l] : 0;
    }
    return 0;
}

// Ratio of the smaller to the larger value times the weight, so deviations up and down count
// alike: live 50 against model 40 with weight 2 gives 2 * 0.8 = 1.6.
float BlobFeatureSimilarity(float live, float model, float weight) {
    // A model value of practically zero offers no useful ratio, so the feature earns its full
    // weight whatever the live value is.
    if (model < 1e-9f)
        return weight;
    const float lo = std::min(live, model), hi = std::max(live, model);
    return hi > 0 ? weight * (lo / hi) : weight;
}

// Fills scores from index 0, which belongs to label kFirstBlob, so the array needs BlobCount()
// entries and is not indexed by label.
int CBlobFeatures::ScoreBlobs(CBlobFeatureExtractor& x, uint16_t* scores) const {
    const int n = x.BlobCount();
    // With nothing to compare, every blob counts as a full match.
    if (!(selectionMask & BLOB_SELECT_SCORED)) {
        std::fill(scores, scores + n, uint16_t(100));
        return 0;
    }
    // Turns the weighted sum into a percentage. Two features of weight 1 with ratios 0.8 and 1.0
    // give 1.8 * 50 = 90.
    const float factor = (1.0f / weightSum) * 100.0f;
    for (int l = CBlobFeatureExtractor::kFirstBlob; l < x.labelCount; ++l) {
        float sum = 0;
        if (selectionMask & BLOB_SELECT_AREA)
            sum += BlobFeatureSimilarity(float(LiveArea(x, l)), float(values.area), weights[0]);
        if (selectionMask & BLOB_SELECT_INTENSITY)
            sum += BlobFeatureSimilarity(float(At(x.meanGrey, l)), float(values.intensity), weights[4]);
        if (selectionMask & BLOB_SELECT_ECCENTRICITY)
            sum += BlobFeatureSimilarity(float(At(x.eccentricity, l)), float(values.eccentricity), weights[5]);
        if (selectionMask & BLOB_SELECT_RADIUS)
            sum += BlobFeatureSimilarity(float(At(x.radius, l)), float(values.radius), weights[8]);
        if (selectionMask & BLOB_SELECT_PERIMETER)
            sum += BlobFeatureSimilarity(float(At(x.perimeter, l)), float(values.perimeter), weights[1]);
        if (selectionMask & BLOB_SELECT_COMPACTNESS)
            sum += BlobFeatureSimilarity(float(At(x.compactness, l)), float(values.compactness), weights[6]);
        if (selectionMask & BLOB_SELECT_COLOR) {
            // The three channels are averaged, so colour weighs as one feature and matches the
            // single weights[9] that SetSelection added to the sum.
            const float c = BlobFeatureSimilarity(float(At(x.meanRed, l)), values.red, weights[9]) +
                            BlobFeatureSimilarity(float(At(x.meanGreen, l)), values.green, weights[9]) +
                            BlobFeatureSimilarity(float(At(x.meanBlue, l)), values.blue, weights[9]);
            sum += c / 3.0f;
        }
        scores[l - CBlobFeatureExtractor::kFirstBlob] = static_cast<uint16_t>(sum * factor + 0.5f);
    }
    return 0;
}

// Sets marks[l] to 1 for blobs outside the tolerance band of a selected feature; marks are indexed
// by label, and blobs already marked stay marked. The tolerances in tol are narrowed in place, so
// the caller gets back the ones really applied, while the resulting bounds stay in limits.
void CBlobFeatures::FilterByTolerance(CBlobFeatureExtractor& x, uint8_t* marks, CBlobFeatureLimits& tol) {
    const int first = CBlobFeatureExtractor::kFirstBlob;
    // One real-valued feature: limits from value and tolerances, then the marks.
    auto real = [&](uint16_t bit, double v, double& lo, double& hi, double& mn, double& mx, double ratioCap,
                    bool floorZero, auto live) {
        if (!(selectionMask & bit))
            return;
        // A lower tolerance larger than the value itself would push the bound below zero.
        lo = std::min(lo, v);
        // For features capped at ratioCap the upper tolerance may not reach past the cap: value
        // 0.9 with tolerance 0.3 is cut to 0.1. A cap of 0 means no upper restriction.
        if (ratioCap > 0)
            hi = std::min(hi, ratioCap - v);
        mn = v - lo;
        if (floorZero && mn < 0)
            mn = 0;
        mx = v + hi;
        for (int l = first; l < x.labelCount; ++l) {
            if (marks[l])
                continue;
            const double value = live(l);
            // The small margin keeps a value lying exactly on a bound from being rejected through
            // rounding.
            if (value < mn - 1e-9 || value > mx + 1e-9)
                marks[l] = 1;
        }
    };
    // Same narrowing for 8-bit levels, kept within 0..255: value 200 with tolerances 250 and 100
    // becomes 200 and 55, giving bounds 0 and 255.
    auto level = [&](int v, int32_t& lo, int32_t& hi, int32_t& mn, int32_t& mx) {
        lo = std::min(lo, v);
        hi = std::min(hi, 255 - v);
        mn = v - lo;
        mx = v + hi;
    };
    real(BLOB_SELECT_AREA, values.area, tol.areaMin, tol.areaMax, limits.areaMin, limits.areaMax, 0, false,
         [&](int l) { return LiveArea(x, l); });
    if (selectionMask & BLOB_SELECT_INTENSITY) {
        level(values.intensity, tol.intensityMin, tol.intensityMax, limits.intensityMin, limits.intensityMax);
        // Without a grey table the test is skipped and the marks stay as they are, unlike the
        // other features, where At supplies 0.
        if (x.meanGrey)
            for (int l = first; l < x.labelCount; ++l)
                if (!marks[l] && (x.meanGrey[l] < limits.intensityMin || x.meanGrey[l] > limits.intensityMax))
                    marks[l] = 1;
    }
    real(BLOB_SELECT_ECCENTRICITY, values.eccentricity, tol.eccentricityMin, tol.eccentricityMax,
         limits.eccentricityMin, limits.eccentricityMax, 1.0, false, [&](int l) { return At(x.eccentricity, l); });
    real(BLOB_SELECT_RADIUS, values.radius, tol.radiusMin, tol.radiusMax, limits.radiusMin, limits.radiusMax, 0,
         false, [&](int l) { return At(x.radius, l); });
    real(BLOB_SELECT_PERIMETER, values.perimeter, tol.perimeterMin, tol.perimeterMax, limits.perimeterMin,
         limits.perimeterMax, 0, true, [&](int l) { return At(x.perimeter, l); });
    real(BLOB_SELECT_COMPACTNESS, values.compactness, tol.compactnessMin, tol.compactnessMax,
         limits.compactnessMin, limits.compactnessMax, 1.0, true, [&](int l) { return At(x.compactness, l); });
    if (selectionMask & BLOB_SELECT_COLOR) {
        level(values.red, tol.redMin, tol.redMax, limits.redMin, limits.redMax);
        level(values.green, tol.greenMin, tol.greenMax, limits.greenMin, limits.greenMax);
        level(values.blue, tol.blueMin, tol.blueMax, limits.blueMin, limits.blueMax);
        for (int l = first; l < x.labelCount; ++l) {
            if (marks[l])
                continue;
            const double r = At(x.meanRed, l), g = At(x.meanGreen, l), b = At(x.meanBlue, l);
            if (r < limits.redMin || r > limits.redMax || g < limits.greenMin || g > limits.greenMax ||
                b < limits.blueMin || b > limits.blueMax)
                marks[l] = 1;
        }
    }
}

// Scores each blob against every model in the named sets, using this object's own selection and
// weights. bestScores and bestNames are indexed by label and are updated, not reset, so the caller
// must initialise them and can carry results over several calls.
bool CBlobFeatures::MatchModelList(CBlobFeatureExtractor& x, const CZORString* names, int nameCount,
                                   uint16_t* bestScores, CZORString* bestNames, CAlarm* cancel) {
    if (!(selectionMask & BLOB_SELECT_SCORED) || nameCount < 0 || (nameCount > 0 && !names))
        return false;
    const int n = x.BlobCount();
    std::unique_ptr<uint16_t[]> best(new (std::nothrow) uint16_t[x.labelCount]());
    std::unique_ptr<uint16_t[]> scores(new (std::nothrow) uint16_t[n + 1]());
    if (!best || !scores)
        return false;
    CGlobalObjectMgr& sets = GetGlobalObjectStore().BlobModels();
    for (int i = 0; i < nameCount; ++i) {
        // Cancelling returns false, but results of the names already finished remain in the
        // caller's arrays.
        if (cancel && cancel->IsExpired())
            return false;
        std::fill(best.get(), best.get() + x.labelCount, uint16_t(0));
        auto* set = dynamic_cast<CBlobModelSet*>(sets.FindByName(names[i]));
        if (set) {
            for (auto pos = set->Elements().GetHead(); pos;) {
                const CBlobFeatures* model = DLList<CBlobFeatures*>::GetNext(pos);
                // ScoreBlobs compares with this object's values, so each model is loaded into them
                // in turn; the last one tried stays there after the call.
                values = model->values;
                ScoreBlobs(x, scores.get());
                // A set counts by its best model; best is indexed by label, scores from 0, hence
                // the offset.
                for (int l = CBlobFeatureExtractor::kFirstBlob; l < x.labelCount; ++l)
                    best[l] = std::max(best[l], scores[l - CBlobFeatureExtractor::kFirstBlob]);
            }
        }
        // Only a strictly higher score replaces an entry, so on a tie the earlier name stays, and
        // a score of 0 never brings in a name.
        for (int l = CBlobFeatureExtractor::kFirstBlob; l < x.labelCount; ++l)
            if (best[l] > bestScores[l]) {
                bestScores[l] = best[l];
                bestNames[l] = names[i];
            }
    }
    return true;
}

// Writes the sorted labels to order, starting at index kFirstBlob. Kind 2 sorts by position
// ascending, the other kinds by feature value descending. An unknown kind or a table not yet
// computed returns false and leaves order untouched.
bool SortBlobsByFeature(CBlobFeatureExtractor& x, uint16_t kind, uint16_t* order, int32_t rowWeight) {
    struct CRecord {
        int label;
        double key;
    };
    const double* table = nullptr;
    switch (kind) {
    case 0:
        table = x.area.get();
        break;
    case 1:
        table = x.perimeter.get();
        break;
    case 2:
        if (!x.centroidX16 || !x.centroidY16)
            return false;
        break;
    case 5:
        table = x.eccentricity.get();
        break;
    case 6:
        table = x.compactness.get();
        break;
    case 8:
        table = x.radius.get();
        break;
    default:
        return false;
    }
    if (kind != 2 && !table)
        return false;
    const int n = x.BlobCount();
    std::unique_ptr<CRecord[]> rec(new (std::nothrow) CRecord[n > 0 ? n : 1]);
    if (!rec)
        return false;
    for (int i = 0; i < n; ++i) {
        const int l = i + CBlobFeatureExtractor::kFirstBlob;
        rec[i].label = l;
        // rowWeight sets how strongly Y dominates X. With weight 4, Y 100 and X 50 give 450, which
        // comes before Y 90 and X 200 with 560.
        rec[i].key = kind == 2 ? static_cast<double>(rowWeight) * x.centroidY16[l] + x.centroidX16[l] : table[l];
    }
    const bool increasing = kind == 2;
    auto before = [&](const CRecord& a, const CRecord& b) { return increasing ? a.key < b.key : a.key > b.key; };
    // Shell sort: gaps of n or more do nothing, and the closing gap of 1 is a plain insertion sort
    // that guarantees the order. Equal keys may change places.
    static const int gaps[] = {1391376, 463792, 198768, 86961, 33936, 13776, 4592, 1968, 861, 336, 112, 48, 21, 7, 3, 1};
    for (int gap : gaps) {
        for (int i = gap; i < n; ++i) {
            const CRecord v = rec[i];
            int j = i;
            for (; j >= gap && before(v, rec[j - gap]); j -= gap)
                rec[j] = rec[j - gap];
            rec[j] = v;
        }
    }
    for (int i = 0; i < n; ++i)
        order[i + CBlobFeatureExtractor::kFirstBlob] = static_cast<uint16_t>(rec[i].label);
    return true;
}

// Here a mark of 1 means inside, the reverse of FilterByTolerance, and earlier marks are
// overwritten. The rectangle is left, top, right, bottom with inclusive edges: a box ending at 20
// fits a right edge of 20 but not 19. If the boxes cannot be computed, the result is 0 and marks
// stays unchanged.
int MarkBlobsInsideRect(CBlobFeatureExtractor& x, const int16_t* rect, uint8_t* marks) {
    if (!x.boxes && !x.ComputeMoments(BLOB_FEATURE_BOX, 1))
        return 0;
    int count = 0;
    for (int l = CBlobFeatureExtractor::kFirstBlob; l < x.labelCount; ++l) {
        const CBlobBox& b = x.boxes[l];
        marks[l] = b.x0 >= rect[0] && b.y0 >= rect[1] && b.x1 <= rect[2] && b.y1 <= rect[3];
        count += marks[l];
    }
    return count;
}

// Compares the label table's areas, so the area group need not be computed. On equal areas the
// lowest label wins; with no label table or no marked blob the result is 1.
uint16_t FindLargestMarkedBlob(CBlobFeatureExtractor& x, const uint8_t* marks) {
    uint16_t best = 1;
    // Starting below zero lets even a marked blob of area 0 be chosen.
    int32_t bestArea = -1;
    if (!x.labelTable)
        return best;
    for (int l = CBlobFeatureExtractor::kFirstBlob; l < x.labelCount; ++l)
        if (marks[l] && x.labelTable[l].area > bestArea) {
            bestArea = x.labelTable[l].area;
            best = static_cast<uint16_t>(l);
        }
    return best;
}
