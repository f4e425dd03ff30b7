/*
 * Owns the traced contours of a level and builds, scores, matches, draws and transmits them.
 * BuildFromChains() turns a tracer's chains into contours, which carry only points, length and
 * strength at that stage. RankContours(), ComputeCentre() and CountMatches() read results of the
 * shape analysis, so they have to come after it, whereas QualityOrder() needs only length and
 * strength. The array holds raw pointers that Clear() deletes, and count has to follow the array's
 * size whenever either changes. Sending splits the data into records that fit the reply stream,
 * and point weights come back through ReadContourPoints() in the same field order.
 */
#include "vision/contour/model_contour_list.h"

#include "foundation/base/flag_array.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/zor_image.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/contour/contour_tracer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

constexpr int kSendTimeoutMs = 10000;
// Bytes a data record needs besides its payload (code and four int32, with slack for the frame).
constexpr int kRecordOverhead = 20;
constexpr int kMaxHeadersSent = 1000;
constexpr int kHeadersPerRecord = 100;
constexpr int kMaxHeadersWritten = 100;

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

// Indices 0..n-1 ordered by decreasing key, equal keys in list order.
bool StableOrderByDecreasing(CGrowArray<int32_t>& order, const CModelContourList& list,
                             int32_t CModelContour::*key) {
    const int32_t n = list.count;
    if (n == 0) {
        order.Free();
        return true;
    }
    if (!order.SetCount(n))
        return false;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t value = list.Get(i)->*key;
        int32_t j = i;
        // Insertion sort; the strict comparison keeps equal keys in list order. Keys 5, 9, 5 give
        // the order 1, 0, 2.
        while (j > 0 && list.Get(order[j - 1])->*key < value) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    return true;
}

} // namespace

void CModelContourList::Clear() {
    // The array stores plain pointers, so the contours must be deleted before it is freed.
    for (int32_t i = 0; i < count; ++i)
        delete *contours.At(i);
    contours.Free();
    count = 0;
    totalPoints = 0;
    selectedPoints = 0;
    centreX = centreY = 0;
    analyser.Reset();
}

void CModelContourList::TakeFrom(CModelContourList& other) {
    if (&other == this)
        return;
    // Clearing first deletes this list's contours and leaves an empty array to hand over in the
    // swap.
    Clear();
    contours.Swap(other.contours);
    count = other.count;
    centreX = other.centreX;
    centreY = other.centreY;
    totalPoints = other.totalPoints;
    selectedPoints = other.selectedPoints;
    window[0] = other.window[0];
    window[1] = other.window[1];
    // The contours now belong to this list and other holds the empty array. Its count must be zero
    // before Clear(), whose loop would otherwise run over entries that are gone.
    other.count = 0;
    other.Clear();
}

// The list owns the returned contour, and callers must not delete it. When the array cannot grow,
// the new contour is deleted again and count is unchanged.
CModelContour* CModelContourList::AppendContour() {
    CModelContour* contour = new (std::nothrow) CModelContour();
    if (!contour)
        return nullptr;
    CModelContour** slot = contours.Append();
    if (!slot) {
        delete contour;
        return nullptr;
    }
    *slot = contour;
    count = contours.GetCount();
    return contour;
}

// Keeps the chains that are long and strong enough, and with closedOnly only the closed ones. The
// tracer's chains and points are freed in either outcome, so they can be used only once; after a
// failed allocation the contours built so far stay in the list.
bool CModelContourList::BuildFromChains(CContourTracer& tracer, int32_t minLength, int32_t minStrength,
                                        bool closedOnly) {
    Clear();
    bool ok = true;
    for (int32_t c = 0; c < tracer.chains.GetCount() && ok; ++c) {
        const CTracedChain& chain = tracer.chains[c];
        const int32_t n = chain.last - chain.first + 1;
        if (n < minLength || chain.meanStrength < minStrength)
            continue;
        // The walk's far ends: the backward walk's last point (the seed when it found none)
        // against the forward walk's last point.
        const CContourPoint& a = tracer.points[chain.last == chain.forwardEnd ? chain.first : chain.last];
        const CContourPoint& b = tracer.points[chain.forwardEnd];
        const int dx = std::abs(a.x - b.x), dy = std::abs(a.y - b.y);
        // The ends must lie within 2 pixels on both axes without being the same pixel, and at
        // least 8 points are needed so that a short stub does not pass as a loop.
        const bool closed = n >= 8 && dx <= 2 && dy <= 2 && (dx != 0 || dy != 0);
        if (closedOnly && !closed)
            continue;
        CModelContour* contour = AppendContour();
        if (!contour || !contour->points.SetCount(n)) {
            ok = false;
            break;
        }
        contour->closed = closed;
        contour->chainStrength = chain.meanStrength;
        contour->length = n;
        // Backward walk reversed, then the forward walk from the seed: one walk along the edge.
        int32_t k = 0;
        // The chain stores the seed and forward walk at first..forwardEnd and the backward walk
        // after it. With first 10, forwardEnd 14 and last 17 the points are taken as 17, 16, 15,
        // 10, 11, 12, 13, 14.
        for (int32_t i = chain.last; i > chain.forwardEnd; --i)
            contour->points[k++] = tracer.points[i];
        for (int32_t i = chain.first; i <= chain.forwardEnd; ++i)
            contour->points[k++] = tracer.points[i];
        totalPoints += n;
    }
    tracer.chains.Free();
    tracer.points.Free();
    // New contours start out selected, so both totals agree here.
    selectedPoints = totalPoints;
    return ok;
}

// Scores each contour by root of length times strength times strongSum, relative to the best one,
// which gets 100. The first pass finds the largest product, the second scales by it: 20000 against
// 40000 gives 50. ResetShape() zeroes strongSum, so a contour without a fresh analysis scores 0.
bool CModelContourList::RankContours(CGrowArray<int32_t>& order) {
    int64_t largest = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CModelContour* c = Get(i);
        largest = std::max<int64_t>(largest, int64_t(IntSqrt(c->length)) * c->chainStrength * c->strongSum);
    }
    for (int32_t i = 0; i < count; ++i) {
        CModelContour* c = Get(i);
        // The product of three factors is formed in 64 bits, as is the multiplication by 100, and
        // only the scaled score is narrowed.
        const int64_t raw = int64_t(IntSqrt(c->length)) * c->chainStrength * c->strongSum;
        c->rankScore = static_cast<int32_t>(largest > 0 ? raw * 100 / largest : raw);
    }
    return StableOrderByDecreasing(order, *this, &CModelContour::rankScore);
}

// Same scaling as RankContours() but without strongSum, so it can order contours before their
// features exist.
bool CModelContourList::QualityOrder(CGrowArray<int32_t>& order) {
    int64_t largest = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CModelContour* c = Get(i);
        largest = std::max<int64_t>(largest, int64_t(IntSqrt(c->length)) * c->chainStrength);
    }
    for (int32_t i = 0; i < count; ++i) {
        CModelContour* c = Get(i);
        const int64_t raw = int64_t(IntSqrt(c->length)) * c->chainStrength;
        c->qualityScore = static_cast<int32_t>(largest > 0 ? raw * 100 / largest : raw);
    }
    return StableOrderByDecreasing(order, *this, &CModelContour::qualityScore);
}

bool CModelContourList::ComputeCentre() {
    double sx = 0, sy = 0, weight = 0;
    for (int32_t i = 0; i < count; ++i) {
        const CModelContour* c = Get(i);
        // Each centre weighs as much as its resampled points: 30 samples at x = 10 and 10 samples
        // at x = 50 give 800 / 40 = 20. Contours without samples add nothing.
        sx += c->sampleCount * c->centreX;
        sy += c->sampleCount * c->centreY;
        weight += c->sampleCount;
    }
    if (count == 0 || weight == 0)
        return false;
    centreX = sx / weight;
    centreY = sy / weight;
    return true;
}

// The pose must map other's coordinates into this list's. Counters rise on other's contours, not
// on this list's, and by at most one per call, because the search stops at the first similar
// contour whose centre lies within tolerance on both axes.
void CModelContourList::CountMatches(CModelContourList& other, const CSimilarityPose& pose,
                                     int32_t tolerance) {
    for (int32_t a = 0; a < other.count; ++a) {
        CModelContour* ca = other.Get(a);
        int mx = 0, my = 0;
        pose.MapIntPoint(static_cast<int>(ca->centreX), static_cast<int>(ca->centreY), &mx, &my);
        for (int32_t b = 0; b < count; ++b) {
            const CModelContour* cb = Get(b);
            if (std::abs(static_cast<int>(cb->centreX) - mx) > tolerance ||
                std::abs(static_cast<int>(cb->centreY) - my) > tolerance || !cb->IsSimilar(*ca))
                continue;
            // The counter is a single byte; it stays at 255 instead of wrapping to 0.
            if (ca->matchCounter < 255)
                ++ca->matchCounter;
            break;
        }
    }
}

int CModelContourList::WriteContours(CZorOStream& out) const {
    const int32_t n = std::min(count, int32_t(kMaxHeadersWritten));
    // The number written is the capped one, so it agrees with the headers that follow.
    int r = out.WriteInt(n);
    for (int32_t i = 0; i < n; ++i)
        r |= Get(i)->WriteHeader(out);
    return r;
}

// Takes a block of point weights in the layout SendContourPoints() writes after its code byte:
// contour index, total, offset, length, bytes. Returns 1 when the block is accepted and 0 on a
// read error, an unknown contour, a bad offset or length, or a contour that keeps no weights.
int CModelContourList::ReadContourPoints(CZorIStream& in) {
    int32_t index = 0, ignored = 0, offset = 0, n = 0;
    if (in.ReadInt(&index) != 0)
        return 0;
    CModelContour* contour = Get(index);
    if (!contour)
        return 0;
    // The total is not used but has to be read to reach the offset behind it.
    if (in.ReadInt(&ignored) != 0 || in.ReadInt(&offset) != 0 || in.ReadInt(&n) != 0)
        return 0;
    const int32_t weights = contour->pointWeights.GetCount();
    if (offset < 0 || offset > contour->length || n < 0 || weights == 0)
        return 0;
    // The block is cut to what the contour can hold: offset 100 and n = 50 on 120 points with 120
    // weights leaves 20. A result of zero or less reads nothing.
    n = std::min(n, std::min(contour->length, weights) - offset);
    if (n > 0 && in.Read(contour->pointWeights.At(offset), n) != 0)
        return 0;
    return 1;
}

bool CModelContourList::DrawIntoImage(CZORImage* image, int levelShift, const CFlagArray* flags) const {
    // The image takes over the list's window, so its previous size and content are lost.
    if (!image || !image->SetWindow(CPackedPoint::FromWord(window[0]), CPackedPoint::FromWord(window[1]), 1))
        return false;
    image->Fill(0);
    image->level = static_cast<uint8_t>(levelShift);
    uint8_t** rows = image->GetRows();
    for (int32_t i = 0; i < count; ++i) {
        const CModelContour* c = Get(i);
        const int factor = flags && flags->Get(i) ? 100 : 1;
        for (int32_t k = 0; k < c->points.GetCount(); ++k) {
            const CContourPoint& p = c->points[k];
            // The floor of 50 keeps faint edges visible, and flagged contours saturate quickly:
            // strength 3 is drawn as 50 without the flag and as 255 with it.
            if (image->ContainsPoint(p.x, p.y))
                rows[p.y][p.x] = static_cast<uint8_t>(std::clamp(p.strength * factor, 50, 255));
        }
    }
    return true;
}

int CModelContourList::SendContourHeaders(TMState* session, uint8_t code) const {
    if (!session || !session->reply)
        return 1;
    CMsgStream* out = session->reply;
    const int32_t total = std::min(count, int32_t(kMaxHeadersSent));
    int32_t first = 0;
    // The loop body runs once even for an empty list, so the receiver still gets a record with
    // total 0. For 250 contours the records cover 0..100, 100..200 and 200..250, end excluded.
    do {
        const int32_t end = first + std::min(int32_t(kHeadersPerRecord), total - first);
        StreamWriteUChar(out, code);
        StreamWriteInt(out, total);
        StreamWriteInt(out, first);
        StreamWriteInt(out, end);
        for (int32_t i = first; i < end; ++i)
            Get(i)->WriteHeader(*out);
        MsgStreamSendReply(out, ReplyPort(session), kSendTimeoutMs);
        first = end;
    } while (first < total);
    return 1;
}

int CModelContourList::SendContourPoints(TMState* session, uint8_t code) const {
    if (!session || !session->reply)
        return 1;
    CMsgStream* out = session->reply;
    for (int32_t i = 0; i < count; ++i) {
        const CModelContour* c = Get(i);
        // The kept point weights; a contour without them shows its edge strengths.
        const bool weighted = c->pointWeights.GetCount() > 0;
        const int32_t n = weighted ? c->pointWeights.GetCount() : c->points.GetCount();
        const auto byteAt = [&](int32_t k) { return weighted ? c->pointWeights[k] : c->points[k].strength; };
        int32_t offset = 0;
        do {
            // A buffer with no room would never make progress: stop rather than loop.
            const int32_t room = out->FreeSpace() - kRecordOverhead;
            if (room <= 0)
                return 0;
            // Each record carries as much as fits: 2500 bytes with room for 1000 go out as 1000,
            // 1000 and 500. A contour with nothing to send still gets one record of length 0.
            const int32_t length = n - offset > room ? room : n - offset;
            StreamWriteUChar(out, code);
            StreamWriteInt(out, i);
            StreamWriteInt(out, n);
            StreamWriteInt(out, offset);
            StreamWriteInt(out, length);
            if (weighted) {
                // Weights lie contiguously and go out as one block; strengths sit inside the point
                // structs and have to be written one by one.
                StreamWrite(out, c->pointWeights.At(offset), length);
            } else {
                for (int32_t k = offset; k < offset + length; ++k)
                    StreamWriteUChar(out, byteAt(k));
            }
            MsgStreamSendReply(out, ReplyPort(session), kSendTimeoutMs);
            offset += length;
        } while (offset < n);
    }
    return 1;
}

int CModelContourList::DrawFeaturePoints(CImageDraw* draw, int32_t index) const {
    if (!draw)
        return 0;
    const CDrawColors& colors = GetDrawColors();
    const uint8_t corner = colors.Red;
    const uint8_t feature = colors.Yellow;
    int drawn = 0;
    // An index that names no contour selects the whole list.
    const int32_t from = Get(index) ? index : 0;
    const int32_t to = Get(index) ? index + 1 : count;
    for (int32_t i = from; i < to; ++i) {
        const CModelContour* c = Get(i);
        for (int32_t k = 0; k < c->features.GetCount(); ++k) {
            const CContourFeature& f = c->features[k];
            // Junctions carry type 2 or -2 and curve segments 1 or -1; the sign tells the turning
            // and does not affect the colour.
            const bool isCorner = f.type == 2 || f.type == -2;
            draw->DrawCrossAt(CPackedPoint(f.x, f.y), 2, 0, isCorner ? corner : feature);
            ++drawn;
        }
    }
    return drawn;
}
