/*
 * Owns the transforms, finds them by id, name or index, and streams them to the host and to a
 * parameter file. Id and name lookups that find nothing answer with one shared identity transform,
 * so callers get a usable reference instead of a null. A list in a stream is a run of records
 * closed by the id -1, which is why new entries are never numbered -1. Both readers create an
 * entry with AddNew, let it read its fields and then replace the provisional id with the stored
 * one.
 */
#include "imaging/calib/transform_list.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/zor_stream.h"

#include <cstring>

namespace {

constexpr int kReplyTimeoutMs = 2000;

CTransform MakeIdentity() {
    CTransform t;
    // With both flags off NeedsCalibration is false, and the id -1 makes the mapping methods
    // return their input.
    t.perspectiveOn = false;
    t.distortionOn = false;
    t.scaleActive = false;
    t.transformLevel = 1;
    t.name = "Identity";
    t.id = -1;
    t.UpdateCheckValue(nullptr, true);
    return t;
}

} // namespace

const CTransform& GetIdentityTransform() {
    static const CTransform identity = MakeIdentity();
    return identity;
}

CTransformList& GetTransformList() {
    static CTransformList list;
    return list;
}

CTransformList::CTransformList() {
    // Forces the identity to be built before the list is complete. Static locals are destroyed in
    // reverse order, so it outlives the list.
    GetIdentityTransform();
}

const CTransform& CTransformList::FindById(int id) const {
    if (id != -1)
        for (int i = 0; i < m_transforms.GetSize(); ++i)
            if (m_transforms[i].id == id)
                return m_transforms[i];
    return GetIdentityTransform();
}

const CTransform& CTransformList::FindByName(const char* text) const {
    // Only the wanted text is trimmed; the comparison is exact and case-sensitive. A blank name
    // goes straight to the identity.
    CZORString wanted(text);
    wanted.TrimLeft();
    wanted.TrimRight();
    if (!wanted.IsEmpty())
        for (int i = 0; i < m_transforms.GetSize(); ++i)
            if (std::strcmp(m_transforms[i].name, wanted) == 0)
                return m_transforms[i];
    return GetIdentityTransform();
}

CTransform* CTransformList::GetAt(int index) {
    return index >= 0 && index < m_transforms.GetSize() ? &m_transforms[index] : nullptr;
}

int CTransformList::AddNew() {
    const int n = m_transforms.GetSize();
    if (!m_transforms.Resize(n + 1, false))
        return -1;
    CTransform& t = m_transforms[n];
    t.SetDefaults();

    // Looks only at the n older entries, leaving out the new slot.
    auto idInUse = [&](int id) {
        for (int i = 0; i < n; ++i)
            if (m_transforms[i].id == id)
                return true;
        return false;
    };
    // Ids are 16-bit and -1 is the identity: the counter starts over rather than wrap into it.
    while (nextId > INT16_MAX || idInUse(nextId))
        nextId = nextId > INT16_MAX ? 1 : nextId + 1;
    t.id = static_cast<int16_t>(nextId);
    CZORString base;
    base.Format("Transform%d", nextId);
    ++nextId;

    auto nameInUse = [&](const char* name) {
        for (int i = 0; i < n; ++i)
            if (std::strcmp(m_transforms[i].name, name) == 0)
                return true;
        return false;
    };
    CZORString candidate = base;
    // Each try starts again from the base name, so suffixes do not accumulate: Transform5,
    // Transform5_1, Transform5_2.
    for (int counter = 1; nameInUse(candidate); ++counter) {
        CZORString suffix;
        suffix.Format("_%d", counter);
        candidate = base;
        candidate += suffix;
    }
    t.SetName(candidate);
    // Id and name changed after SetDefaults computed the value. Without a former state the hook is
    // not called.
    t.UpdateCheckValue(nullptr, false);
    return n;
}

int16_t CTransformList::AddNewId() {
    const int index = AddNew();
    return index < 0 ? -1 : m_transforms[index].id;
}

void CTransformList::RemoveById(int id) {
    const int n = m_transforms.GetSize();
    for (int i = 0; i < n; ++i) {
        if (m_transforms[i].id != id)
            continue;
        // Shifting the later entries down keeps their order; the last slot is then surplus.
        for (int j = i; j + 1 < n; ++j)
            m_transforms[j] = m_transforms[j + 1];
        m_transforms.Resize(n - 1, true);
        return;
    }
}

bool CTransformList::CalibrateById(CMsgStream& msg, CPort* channel, int id) {
    bool found = false, result = false;
    for (int i = 0; i < m_transforms.GetSize(); ++i) {
        if (m_transforms[i].id != id)
            continue;
        found = true;
        result = m_transforms[i].CalibrateAndReply(msg, channel);
    }
    return found && result;
}

bool CTransformList::SendToChannel(CMsgStream& msg, CPort* channel) {
    bool ok = true;
    for (int i = 0; i < m_transforms.GetSize(); ++i) {
        // A record with this id would look like the end mark sent after the loop.
        if (m_transforms[i].id == -1)
            continue;
        ok &= m_transforms[i].Write(msg);
        ok &= MsgStreamSendReply(&msg, channel, kReplyTimeoutMs) == 0;
    }
    ok &= msg.WriteShort(-1) == 0;
    ok &= MsgStreamSendReply(&msg, channel, kReplyTimeoutMs) == 0;
    return ok;
}

// All or nothing: on failure the former list returns, along with nextId, which AddNew has advanced
// meanwhile.
bool CTransformList::ReadAll(CZorIStream& in) {
    const CZorArray<CTransform> saved = m_transforms;
    const int32_t savedNextId = nextId;
    m_transforms.SetSize(0, true);
    bool ok = true;
    for (;;) {
        int16_t id = 0;
        if (in.ReadShort(&id) != 0) {
            ok = false; // cut short before the end mark
            break;
        }
        if (id == -1)
            break;
        // The size is tested before adding, so a list that is too long fails without growing past
        // kMaxEntries.
        const int index = m_transforms.GetSize() < kMaxEntries ? AddNew() : -1;
        if (index < 0 || !m_transforms[index].Read(in)) {
            ok = false;
            break;
        }
        m_transforms[index].id = id;
    }
    if (!ok) {
        m_transforms = saved;
        nextId = savedNextId;
    }
    return ok;
}

int CTransformList::WriteContent(CZorOStream& out) {
    int result = 0;
    out.WriteUInt(kVersionStamp);
    for (int i = 0; i < m_transforms.GetSize(); ++i) {
        if (!m_transforms[i].Write(out)) {
            result = ErrRecord;
            break;
        }
    }
    out.WriteShort(-1);
    return result;
}

// Unlike ReadAll, this keeps the records read before a failure. The stamp is checked before the
// list is cleared, so a mismatch leaves the current entries alone.
int CTransformList::ReadContent(CZorIStream& in) {
    uint32_t stamp = 0;
    if (in.ReadUInt(&stamp) != 0 || stamp != kVersionStamp)
        return ErrRecord;
    m_transforms.SetSize(0, true);
    int16_t id = 0;
    if (in.ReadShort(&id) != 0)
        return ErrRecord;
    while (id != -1) {
        const int index = AddNew();
        if (index < 0)
            return ErrRecord;
        if (!m_transforms[index].Read(in)) {
            // A record cut short is not kept; the ones before it are.
            m_transforms.Resize(index, true);
            return ErrRecord;
        }
        m_transforms[index].id = id;
        if (index >= kMaxEntries)
            return ErrRecord;
        if (in.ReadShort(&id) != 0)
            return ErrRecord;
    }
    return 0;
}

int CTransformList::Save() {
    CParamFileStream file;
    if (file.Open(kFileName, CParamFileStream::Writing) != 0)
        return ErrOpen;
    int result = WriteContent(file);
    // WriteContent does not look at the result of its single writes, so the stream's collected
    // error is checked here.
    if (file.GetError() != 0)
        result = ErrOpen;
    // Closing flushes the compressor: data that never reached the flash is a failed save too.
    if (file.Close() != 0)
        result = ErrOpen;
    return result;
}

int CTransformList::Load() {
    CParamFileStream file;
    // A file that cannot be opened counts as success and leaves the list as it is.
    if (file.Open(kFileName, CParamFileStream::Reading) != 0)
        return 0;
    const int result = ReadContent(file);
    file.Close();
    return result;
}
