/*
 * Searches, teaches, unites, copies, draws and sends the colour lists, and stores whole colour
 * models. The send methods build tagged records in the session's reply stream and push each out
 * through shared helpers, a header with the count first. Merging adds its result at the end of the
 * list and disables what it absorbed, so existing positions keep their meaning. A stored model is
 * a count followed by one parameter record per cluster.
 */
#include "vision/color/color_lists.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "imaging/draw/image_draw.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_mgr.h"

#include <cstdlib>
#include <vector>

namespace {

constexpr int kReplyTimeoutMs = 10000;

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

bool SendReply(TMState* session) {
    return MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs) >= 0;
}

bool SendHeader(TMState* session, int32_t count) {
    StreamWriteUChar(session->reply, 2);
    StreamWriteInt(session->reply, count);
    return SendReply(session);
}

} // namespace

// Distances compete by magnitude while the signed value is handed out. The strict comparison keeps
// the earlier position on a tie: 40, -12 and 12 give position 1 and -12. The search starts from
// kNoMatch, so a distance of that size or more never wins and the result stays -1. diffOut must
// hold three integers; distanceOut may be null.
int CLinkListMgr<CColorData>::FindNearest(const CColorData& sample, int metric, const uint8_t* selection,
                                          int32_t* diffOut, int32_t* distanceOut) {
    int32_t best = kNoMatch;
    int result = -1;
    for (int c = 0; c < 3; ++c)
        diffOut[c] = 0;
    for (int i = 0; i < count; ++i) {
        CColorData* colour = GetAt(i);
        if (!colour || !colour->enabled || (selection && !selection[i]) ||
            colour->colorMode != sample.colorMode)
            continue;
        int32_t diff[3] = {0, 0, 0};
        const int32_t d = colour->Distance(sample, metric, normalise, useDeviation, deviationWeight,
                                           intensityTolerance, diff);
        if (std::abs(d) < std::abs(best)) {
            best = d;
            result = i;
            for (int c = 0; c < 3; ++c)
                diffOut[c] = diff[c];
        }
    }
    if (distanceOut)
        *distanceOut = best;
    return result;
}

bool CLinkListMgr<CColorData>::SendAll(TMState* session) {
    if (!session || !session->reply)
        return true;
    if (!SendHeader(session, count))
        return true;
    for (int i = 0; i < count; ++i) {
        StreamWriteUChar(session->reply, 3);
        StreamWriteInt(session->reply, i);
        GetAt(i)->Write(*session->reply);
        if (!SendReply(session))
            break;
    }
    return true;
}

bool CLinkListMgr<CClusterData>::TeachLast(int32_t tol, bool cylinder, int8_t lower, int8_t upper, bool cone,
                                           int8_t limit, int first, int last) {
    CClusterData* colour = GetTail();
    if (!colour)
        return false;
    // Grey models use first and last alone. On colour models the tolerances count, and then just
    // for a colour whose kind is automatic; an explicitly taught or merged one keeps its table.
    if (!IsColorCameraModel())
        colour->SetTableRange(first, last);
    else if (colour->teachKind == CClusterData::TEACH_AUTOMATIC)
        colour->TeachFromStatistics(tol, cylinder, lower, upper, cone, limit);
    return false;
}

bool CLinkListMgr<CClusterData>::MergeInto(CZorIStream* input) {
    int16_t k = -1;
    if (input && input->ReadShort(&k) != 0)
        return false;
    // Taken before AddNew so that neither the loop nor the position check can reach the new colour
    // itself.
    const int before = count;
    CClusterData* merged = AddNew();
    if (!merged)
        return false;
    // -1 stands for all colours, whether the client sent it or there was no input; any other value
    // proves that input is not null.
    if (k == -1) {
        if (before == 0)
            return false;
        CClusterData* first = GetAt(0);
        merged->CopyFrom(*first, false);
        first->enabled = false;
        for (int i = 1; i < before; ++i) {
            CClusterData* c = GetAt(i);
            if (merged->MergeFrom(*c))
                c->enabled = false;
        }
    } else {
        if (k < 2)
            return false;
        std::vector<int16_t> positions(static_cast<size_t>(k));
        // All positions are read and checked before the first copy, so a bad list disables no
        // existing colour.
        for (int16_t& p : positions)
            if (input->ReadShort(&p) != 0)
                return false;
        // Positions come from the client: each must name a colour that existed before the new one.
        for (int16_t p : positions)
            if (p < 0 || p >= before)
                return false;
        CClusterData* first = GetAt(positions[0]);
        merged->CopyFrom(*first, false);
        first->enabled = false;
        for (size_t i = 1; i < positions.size(); ++i) {
            CClusterData* c = GetAt(positions[i]);
            // A repeat of the first position is skipped, since that colour is already the base of
            // the result.
            if (c != first && merged->MergeFrom(*c))
                c->enabled = false;
        }
    }
    // Marked explicit so that TeachLast does not rebuild the united table from statistics on a
    // colour camera.
    merged->teachKind = CClusterData::TEACH_EXPLICIT;
    return true;
}

CLinkListMgr<CClusterData>& CLinkListMgr<CClusterData>::AppendCopies(const CLinkListMgr& other) {
    for (int i = 0; i < other.GetCount(); ++i) {
        CClusterData* source = other.GetAt(i);
        CClusterData* copy = source ? AddNew() : nullptr;
        if (copy)
            copy->CopyFrom(*source, true);
    }
    return *this;
}

namespace {

// Colours are drawn when enabled, valid, of the image's mode and selected (when a selection is
// given); a selection also boxes and crosses what each colour matched.
template <class Mark>
void DrawEligibleMatches(CLinkListMgr<CClusterData>& list, CImageDraw& draw, bool imageIsColor,
                         const uint8_t* selection, Mark&& mark) {
    for (int i = 0; i < list.GetCount(); ++i) {
        CClusterData* colour = list.GetAt(i);
        if (!colour || !colour->enabled || !colour->valid || (colour->colorMode == 1) != imageIsColor ||
            (selection && !selection[i]))
            continue;
        const CIntRect box = mark(*colour);
        if (selection && box.x1 > 0) {
            draw.DrawPackedRect(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), 0, 2);
            draw.DrawCross((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2, 5, 0, 4);
        }
    }
}

} // namespace

void CLinkListMgr<CClusterData>::DrawMatches(CImageDraw& draw, const CRunRegion& region, bool imageIsColor,
                                             const uint8_t* selection) {
    DrawEligibleMatches(*this, draw, imageIsColor, selection, [&](const CClusterData& colour) {
        return draw.MarkColorMatches(region, 10000, 10000, colour);
    });
}

void CLinkListMgr<CClusterData>::DrawMatches(CImageDraw& draw, const CIntRect& rect, bool imageIsColor,
                                             const uint8_t* selection) {
    DrawEligibleMatches(*this, draw, imageIsColor, selection, [&](const CClusterData& colour) {
        return draw.MarkColorMatchesInRect(rect, colour);
    });
}

// Each colour yields a parameter record whose third field is -1, then, if it is valid and has a
// table, run records whose third field is 0 or the last table index already sent. A pair of zeros
// closes the runs. A failed send ends the transfer but still returns true.
bool CLinkListMgr<CClusterData>::SendAll(TMState* session) {
    if (!session || !session->reply)
        return true;
    CMsgStream* out = session->reply;
    if (!SendHeader(session, count))
        return true;
    for (int i = 0; i < count; ++i) {
        CClusterData* colour = GetAt(i);
        StreamWriteUChar(out, 3);
        StreamWriteInt(out, i);
        StreamWriteInt(out, -1);
        colour->WriteParams(*out);
        if (!SendReply(session))
            return true;
        if (!colour->valid || !colour->Table() || !ReplyPort(session))
            continue;
        // Half the free space of an empty message holds the runs of one message.
        const int budget = MsgStreamFreeSpace(out) / 2;
        if (budget < 4)
            return false; // not even one run fits: stop rather than send empty messages forever
        StreamWriteUChar(out, 3);
        StreamWriteInt(out, i);
        StreamWriteInt(out, 0);
        int used = 0;
        bool ok = true;
        ForEachTableRun(colour->Table(), colour->TableLength(), [&](int first, int length) {
            // The walk over the table cannot be stopped from in here, so after a failed send the
            // remaining runs are passed over.
            if (!ok)
                return;
            StreamWriteUShort(out, static_cast<uint16_t>(first));
            StreamWriteUShort(out, static_cast<uint16_t>(length));
            used += 4;
            // The budget is checked after a run is written: with a budget of 10 the message goes
            // out after the third run, at 12 bytes. The rest of the space takes the record fields
            // and the closing pair.
            if (used >= budget) {
                ok = SendReply(session);
                StreamWriteUChar(out, 3);
                StreamWriteInt(out, i);
                // A run starting at 100 with length 5 puts 104 here.
                StreamWriteInt(out, first + length - 1);
                used = 0;
            }
        });
        // ForEachTableRun never reports a length of 0, so this pair cannot be mistaken for a run.
        StreamWriteUShort(out, 0);
        StreamWriteUShort(out, 0);
        if (!ok || !SendReply(session))
            return true;
    }
    return true;
}

// A colour model in the global objects: per model a cluster count, then each cluster's parameters.
template <> struct GlobalModelElementIo<CColorModel> {
    static int Write(CColorModel& model, CZorOStream& stream) {
        int r = stream.WriteInt(model.GetCount());
        for (int i = 0; i < model.GetCount() && r == 0; ++i)
            r |= model.GetAt(i)->WriteParams(stream);
        return r ? -78 : 0;
    }
    static int Read(CColorModel& model, CZorIStream& stream) {
        // The old clusters go first, so a read that fails leaves the model with the ones added up
        // to then, not its former content.
        model.RemoveAll();
        int32_t n = 0;
        if (stream.ReadInt(&n) != 0)
            return -78;
        for (int32_t i = 0; i < n; ++i) {
            CClusterData* c = model.AddNew();
            if (!c)
                return -64;
            if (c->ReadParams(stream) != 0)
                return -78;
        }
        return 0;
    }
};

namespace {

CGlobalDataObject* NewColorModelSet(int32_t type) {
    return new (std::nothrow) CGlobalDataModel<CColorModel>(type);
}

} // namespace

void RegisterColorModelFactory() {
    RegisterGlobalObjectFactory(GLOBAL_COLOR_MODEL, NewColorModelSet);
}
