/*
 * Keeps one engine reader matched to a configuration and runs reads on it. Configure builds the
 * reader through Allocate and then stores the configuration; Read goes through Allocate again, so
 * a reader that was freed, or that a copy never had, is rebuilt before the image reaches OCRRead.
 * A good read is copied out of the engine's block into the handle, where GetResults finds it until
 * Allocate next succeeds. Read needs an earlier successful Configure, or assignment from a handle
 * that had one.
 */
#include "ocr/engine/ocr_reader_handle.h"

#include "foundation/alarm/alarm.h"
#include "foundation/os/ks_os.h"
#include "ocr/engine/engine_support.h"
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/ocr_read.h"

#include <cstring>
#include <new>

struct OcrReaderHandleImpl {
    OcrConfig current;
    OcrConfig lastRead;
    OcrAllocParams alloc;
    OcrParsedFieldLayout fieldLayout;
    OcrFontData fontCopy;
    CZORString fontPath;
    CZORString layoutText;
    // Null when memory runs out; Read tests for that before using it.
    std::unique_ptr<OcrReadParams> read{new (std::nothrow) OcrReadParams};
    EngineBudget budget;
    OcrResultData output;
    OcrResultSummary summary;
    bool allocated = false;
    bool configured = false;
    // Set when the read block must be filled again from the current configuration; Read clears it
    // once that is done.
    bool configChanged = false;
    // True while the read block still holds usable settings. A failed read or a released reader
    // clears it, so the next read starts from a fresh block.
    bool prepared = false;
    bool resultsValid = false;
    float duration = 0;
    // The engine's own code from the last OCRAlloc or OCRRead, before mapping. Keeping the
    // existing reader leaves it as it was.
    int engineResult = 0;
    int32_t timeLimit = 0;

    ~OcrReaderHandleImpl() { FreeReader(); }

    void FreeReader() {
        if (allocated) {
            fieldLayout.Clear();
            // The reader goes before the parameter block is reset, which would lose its pointer,
            // and before the font bytes, whose address the engine was given.
            OCRFree(&alloc.reader);
            fontCopy.Resize(0);
            allocated = false;
        }
        alloc = OcrAllocParams{};
        prepared = false;
        layoutText.Empty();
    }
};

namespace {

bool Stopped(CAlarm* cancel) {
    return cancel && cancel->IsExpired();
}

// Scales and parameters are compared exactly, with no tolerance, so the smallest change leads to a
// new reader. Layout, font path and font bytes are compared separately in Allocate.
bool SameReader(const OcrAllocParams& a, const OcrAllocParams& b) {
    return a.rows == b.rows && a.cols == b.cols && a.rowScale == b.rowScale && a.colScale == b.colScale &&
           a.lPP0 == b.lPP0 && a.lPP1 == b.lPP1 && a.lPP2 == b.lPP2 && a.lPP3 == b.lPP3 && a.lPP4 == b.lPP4 &&
           a.lPP5 == b.lPP5 && a.lPP6 == b.lPP6 && a.lPP7 == b.lPP7 && a.fPP0 == b.fPP0 && a.fPP1 == b.fPP1 &&
           a.fPP2 == b.fPP2 && a.fPP3 == b.fPP3 && a.fPP4 == b.fPP4 && a.fPP5 == b.fPP5 && a.fPP6 == b.fPP6 &&
           a.fPP7 == b.fPP7;
}

bool SameText(const char* a, const char* b) {
    return std::strcmp(a ? a : "", b ? b : "") == 0;
}

// A font replaced under the same name must not leave the old one in the reader.
bool SameFont(const OcrFontData& a, const OcrFontData& b) {
    // The length test comes first, so memcmp runs only over equal, non-zero lengths.
    return a.Length() == b.Length() &&
           (a.Length() == 0 || std::memcmp(a.Bytes(), b.Bytes(), size_t(a.Length())) == 0);
}

void FillAllocParams(const OcrConfigData& c, OcrAllocParams* p) {
    *p = OcrAllocParams{};
    p->version = 4;
    p->rows = c.imageHeight;
    p->cols = c.imageWidth;
    p->rowScale = c.rowScale;
    p->colScale = c.colScale;
    p->lPP0 = c.lPP[0];
    p->lPP1 = c.lPP[1];
    p->lPP2 = c.lPP[2];
    p->lPP3 = c.lPP[3];
    p->lPP4 = c.lPP[4];
    p->lPP5 = c.lPP[5];
    p->lPP6 = c.lPP[6];
    p->lPP7 = c.lPP[7];
    p->fPP0 = c.fPP[0];
    p->fPP1 = c.fPP[1];
    p->fPP2 = c.fPP[2];
    p->fPP3 = c.fPP[3];
    p->fPP4 = c.fPP[4];
    p->fPP5 = c.fPP[5];
    p->fPP6 = c.fPP[6];
    p->fPP7 = c.fPP[7];
}

// The reader for the configuration: the one in force when nothing that shapes it changed, else a
// new one from the engine.
int Allocate(OcrReaderHandleImpl& h, const OcrConfigData& c, CAlarm* cancel) {
    OcrAllocParams next;
    FillAllocParams(c, &next);
    // A stop here leaves the present reader and the last results untouched.
    if (Stopped(cancel))
        return kEngineStopped;
    const bool keep = h.allocated && SameReader(h.alloc, next) && SameText(h.layoutText, c.fieldingLayout) &&
                      SameText(h.fontPath, c.fontFilePath) && SameFont(h.fontCopy, c.fontData);
    if (!keep) {
        // The old reader is released before the new one is built, so a failure below leaves the
        // handle with none, and the next call tries again from the start.
        h.FreeReader();
        OcrParsedFieldLayout& layout = h.fieldLayout;
        if (!c.fieldingLayout.IsEmpty())
            if (const int rc = layout.Parse(c.fieldingLayout))
                return rc;
        h.fontCopy = c.fontData;
        // A copy shorter than its source means the buffer could not be obtained.
        if (c.fontData.Length() > 0 && h.fontCopy.Length() != c.fontData.Length()) {
            layout.Clear();
            return kOcrErrNoMemory;
        }
        next.fieldLayout = layout.Layout();
        next.fontFileName = c.fontFilePath.IsEmpty() ? nullptr : static_cast<const char*>(c.fontFilePath);
        // The engine gets the address of the handle's own copy, not of the caller's configuration,
        // so the bytes stay in place as long as the reader does.
        if (h.fontCopy.Length() > 0) {
            // The font comes from memory.
            next.trace.flags |= kTraceFontInMemory;
            next.trace.fontData = h.fontCopy.Bytes();
            next.trace.fontSize = h.fontCopy.Length();
        }
        h.alloc = next;
        const int rc = OCRAlloc(&h.alloc, cancel);
        h.engineResult = rc;
        if (rc != 0) {
            h.alloc = OcrAllocParams{};
            layout.Clear();
            h.fontCopy.Resize(0);
            return OcrMapEngineCode(rc);
        }
        h.allocated = true;
        // Layout text and font path are recorded only after success; they are what the next call
        // compares to decide whether the reader can stay.
        h.layoutText = c.fieldingLayout;
        h.fontPath = c.fontFilePath;
        h.configChanged = true;
        // Read preparation starts again after a new reader.
        h.prepared = false;
    }
    // A stop at this point drops the reader even if it was merely kept; a later Read builds it
    // again.
    if (Stopped(cancel)) {
        h.FreeReader();
        return kEngineStopped;
    }
    h.resultsValid = false;
    return 0;
}

} // namespace

OcrReaderHandle::OcrReaderHandle() : m_impl(new (std::nothrow) OcrReaderHandleImpl) {}

OcrReaderHandle::OcrReaderHandle(const OcrReaderHandle& other)
    : m_impl(new (std::nothrow) OcrReaderHandleImpl) {
    *this = other;
}

// The engine reader is not shared: this handle frees its own and takes over settings, results and
// time limit. Copied results can be fetched at once, but the first Read has to allocate. If either
// side has no implementation block, nothing changes.
OcrReaderHandle& OcrReaderHandle::operator=(const OcrReaderHandle& other) {
    if (this == &other || !m_impl || !other.m_impl)
        return *this;
    m_impl->FreeReader();
    m_impl->current = other.m_impl->current;
    m_impl->lastRead = other.m_impl->lastRead;
    m_impl->output = other.m_impl->output;
    m_impl->summary = other.m_impl->summary;
    m_impl->resultsValid = other.m_impl->resultsValid;
    m_impl->duration = other.m_impl->duration;
    m_impl->engineResult = other.m_impl->engineResult;
    m_impl->timeLimit = other.m_impl->timeLimit;
    m_impl->configChanged = true;
    m_impl->configured = other.m_impl->configured;
    return *this;
}

// Defined here because unique_ptr needs the complete implementation type to delete it.
OcrReaderHandle::~OcrReaderHandle() = default;

int OcrReaderHandle::Configure(const OcrConfig& config, CAlarm* cancel) {
    if (!m_impl || !config.Data())
        return kOcrErrBadArgument;
    if (const int rc = config.Check())
        return rc;
    if (Stopped(cancel))
        return kEngineStopped;
    OcrReaderHandleImpl& h = *m_impl;
    h.configChanged = false;
    // The stored configuration is replaced only after this succeeds. After a failure the former
    // one stays, and Read works from that.
    if (const int rc = Allocate(h, *config.Data(), cancel))
        return rc;
    // Settings that keep the engine reader (read type, contrast, condition, checksum) still reach
    // the next read.
    h.current = config;
    h.configChanged = true;
    h.configured = true;
    return 0;
}

int OcrReaderHandle::Read(const uint8_t* image, CAlarm* cancel) {
    if (!m_impl || !m_impl->read)
        return kOcrErrBadArgument;
    OcrReaderHandleImpl& h = *m_impl;
    if (!image)
        return kOcrErrBadArgument;
    const OcrConfigData* c = h.current.Data();
    if (!c || !h.configured)
        return kOcrErrNotConfigured;
    // Usually keeps the reader and just marks the old results invalid.
    if (const int rc = Allocate(h, *c, cancel))
        return rc;
    OcrReadParams& p = *h.read;
    // The budget is built anew for each read, so nothing carries over from the previous one. A
    // limit of 0 passes no budget at all.
    h.budget = EngineBudget{};
    if (h.timeLimit != 0) {
        h.budget.flags = kBudgetWallClock;
        h.budget.unit = 2;
        h.budget.remaining = float(h.timeLimit);
    }
    if (h.configChanged || !h.prepared) {
        h.lastRead = h.current;
        const OcrConfigData& r = *h.lastRead.Data();
        p = OcrReadParams{};
        p.version = 4;
        p.imageCondition = r.imageCondition;
        // Fielding and checksum bits follow from the configuration: a plain read (1) with one
        // field and a checksum function above 0 becomes 1 | 4 | 8 = 13.
        p.readType = r.readType | (h.fieldLayout.Layout().fieldCount > 0 ? kReadFielding : 0) |
                     (r.checksumFunction > 0 ? kReadChecksum : 0);
        p.contrast = r.contrast;
        p.checksumId = r.checksumFunction;
        p.callerChecksum = nullptr;
        h.prepared = true;
        h.configChanged = false;
    }
    // Set on every read, even when the block is reused, since the reader may have been rebuilt and
    // the image differs.
    p.reader = h.alloc.reader;
    p.budget = h.timeLimit != 0 ? &h.budget : nullptr;
    p.image = image;
    const uint64_t started = KSGetThreadRunTime();
    const int rc = OCRRead(&p, cancel);
    h.duration = float(KSGetThreadRunTime() - started) / 1000.0f;
    h.engineResult = rc;
    h.resultsValid = false;
    if (rc == 0 || rc == -1) {
        // Tested ahead of -1, so a read that returns -1 with this bit set reports no characters
        // rather than a read error.
        if (p.warnings & kWarnNothing) {
            h.prepared = false;
            return kOcrErrNoCharacters;
        }
        if (rc == -1) {
            h.prepared = false;
            return kOcrErrRead;
        }
    } else {
        h.prepared = false;
        return OcrMapEngineCode(rc);
    }
    OcrResultData& out = h.output;
    // Brings the count into 0 to 150: -3 becomes 0, 160 becomes 150.
    out.count = p.count < 0 ? 0 : (p.count > kOcrResultCapacity ? kOcrResultCapacity : p.count);
    out.contrastFound = p.contrastFound;
    out.warnings = p.warnings;
    out.skew = p.skew;
    out.imageCondition = p.imageCondition;
    static_assert(sizeof(OcrResultChar) == sizeof(OcrCharResult));
    // Copies the full table whatever the count, relying on both character structs having the same
    // layout; the assertion checks only their size.
    std::memcpy(out.entries, p.results, sizeof(OcrResultChar) * size_t(kOcrResultCapacity));
    SummariseResults(out, &h.summary);
    // SummariseResults writes only the three means, so the rest of the summary is filled in here.
    h.summary.rowScale = h.alloc.rowScale;
    h.summary.colScale = h.alloc.colScale;
    h.summary.byteCounter = p.byteCounter;
    h.resultsValid = true;
    return 0;
}

void OcrReaderHandle::Free() {
    if (m_impl)
        m_impl->FreeReader();
}

void OcrReaderHandle::GetResults(OcrResults* results) const {
    if (!results)
        return;
    if (m_impl && m_impl->resultsValid)
        results->Set(m_impl->output, m_impl->summary);
    else
        results->Invalidate();
}

void OcrReaderHandle::SetTimeLimit(int32_t ms) {
    if (m_impl)
        m_impl->timeLimit = ms;
}
int32_t OcrReaderHandle::GetTimeLimit() const {
    return m_impl ? m_impl->timeLimit : 0;
}
// Covers only the OCRRead call, whether or not it succeeded; time spent allocating is not
// included.
float OcrReaderHandle::GetDuration() const {
    return m_impl ? m_impl->duration : 0;
}
int OcrReaderHandle::GetEngineResult() const {
    return m_impl ? m_impl->engineResult : 0;
}
bool OcrReaderHandle::IsAllocated() const {
    return m_impl && m_impl->allocated;
}
// The handle keeps ownership. The pointer goes stale when Free, an assignment, or a rebuild in
// Configure or Read releases the reader.
OcrReader* OcrReaderHandle::EngineReader() const {
    return m_impl && m_impl->allocated ? m_impl->alloc.reader : nullptr;
}

// Needs a stored configuration but no engine reader.
int OcrReaderHandle::WriteSnapshot(const char* commandPath, const char* imageFile,
                                   const uint8_t* image) const {
    if (!m_impl || !m_impl->current.Data())
        return kOcrErrBadArgument;
    return WriteOcrSnapshot(*m_impl->current.Data(), OcrSnapshotMode::Read, commandPath, imageFile, image);
}
