/*
 * Writes and reads the settings records of the two identification tools and adjusts the use counts
 * of the shared models those settings name. The records are positional: each Read takes its fields
 * in the order in which the matching Write puts them, with the model names stored as a count
 * followed by quoted strings. The lists hold names only, so a use count is reached by looking the
 * name up in the manager the caller passes; reading or appending names does not change the counts.
 */
#include "sensors/ident/ident_params.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/globalobj/global_object_mgr.h"
#include "sensors/common/record_reader.h"

#include <cstring>

namespace {

constexpr int kStreamError = -78;

int WriteQuoted(CZorOStream& stream, const char* text) {
    const CZORString quoted = QuoteString(text);
    return stream.Write(quoted, static_cast<int>(std::strlen(quoted)));
}

// The global lock spans the whole loop, so other holders of it see the counts of one list change
// together. A name without a model is skipped, and a name listed twice counts twice. On release a
// count of 0 stays 0, because 0 - 1 fails the test.
template <int kDelta> void ChangeUses(const CModelNameList& names, CGlobalObjectMgr& models) {
    CGlobalLockGuard lock;
    for (int i = 0; i < names.GetSize(); ++i) {
        CGlobalDataObject* model = models.FindByName(names[i]);
        if (model && model->m_useCount + kDelta >= 0)
            model->m_useCount += kDelta;
    }
}

} // namespace

int WriteModelNames(const CModelNameList& names, CZorOStream& stream) {
    int r = stream.WriteUInt(static_cast<uint32_t>(names.GetSize()));
    for (int i = 0; i < names.GetSize() && r == 0; ++i)
        r = WriteQuoted(stream, names[i]);
    return r == 0 && stream.IsGood() ? 0 : kStreamError;
}

int ReadModelNames(CModelNameList& names, CZorIStream& stream) {
    uint32_t count = 0;
    if (stream.ReadUInt(&count) != 0 || count > 0x7FFFFFFF)
        return kStreamError;
    // Read into a list of its own: a run may share the old list's block meanwhile, and a record
    // that fails half way leaves the old names as they were.
    CModelNameList read;
    // The limit checked above keeps this cast from turning negative.
    const int n = static_cast<int>(count);
    for (int i = 0; i < n; ++i) {
        CZORString name = ReadQuotedString(stream, -1);
        // Each name takes at least its two quotes: a count beyond the record ends here.
        if (!stream.IsGood())
            return kStreamError;
        if (!read.Resize(i + 1, false))
            return -64;
        read[i] = name;
    }
    names = read;
    return 0;
}

// A null name is compared as the empty string.
bool ModelNamesContain(const CModelNameList& names, const char* name) {
    for (int i = 0; i < names.GetSize(); ++i)
        if (names[i].Compare(name ? name : "") == 0)
            return true;
    return false;
}

bool AppendModelName(CModelNameList& names, const char* name) {
    // Resizing gives a list whose block a run still shares a block of its own first.
    const int n = names.GetSize();
    if (!names.Resize(n + 1, false))
        return false;
    names[n] = name;
    return true;
}

void ReleaseModelReferences(const CModelNameList& names, CGlobalObjectMgr& models) {
    ChangeUses<-1>(names, models);
}

void AcquireModelReferences(const CModelNameList& names, CGlobalObjectMgr& models) {
    ChangeUses<1>(names, models);
}

int BlobIdentificationParams::Write(CZorOStream& s) const {
    s.WriteUChar(MinScore);
    s.WriteUShort(FeatureMask);
    s.WriteUChar(FeatureLevel);
    s.WriteUChar(SortFeature);
    s.WriteUShort(LearnBlobIndex);
    return WriteModelNames(ModelNames, s);
}

int BlobIdentificationParams::Read(CZorIStream& s) {
    CRecordReader r(s);
    r(MinScore)(FeatureMask)(FeatureLevel)(SortFeature)(LearnBlobIndex);
    if (!r.Ok())
        return kStreamError;
    return ReadModelNames(ModelNames, s);
}

int ColorIdentificationParams::Write(CZorOStream& s) const {
    s.WriteUChar(MinScore);
    if (WriteModelNames(ModelNames, s) != 0)
        return kStreamError;
    ColorFilterSetup.Write(s);
    s.WriteBool(HueOnly);
    s.WriteChar(static_cast<char>(BrightnessTolerance));
    return s.IsGood() ? 0 : kStreamError;
}

int ColorIdentificationParams::Read(CZorIStream& s) {
    CRecordReader r(s);
    if (!r(MinScore).Ok())
        return kStreamError;
    // Nothing is rolled back on failure: MinScore is already replaced here, while ModelNames keeps
    // its old content. The code is passed on as it is, so a failed resize stays -64.
    if (const int e = ReadModelNames(ModelNames, s); e != 0)
        return e;
    if (!ColorFilterSetup.Read(s))
        return kStreamError;
    return r(HueOnly)(BrightnessTolerance).Ok() ? 0 : kStreamError;
}
