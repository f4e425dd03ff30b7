/*
 * Checks settings and arguments for a character reader, thresholds an 8-bit image area into a
 * binary image, then finds and classifies character boxes or trains on one given box. The public
 * methods store values in a parameter block shared with a private object, which holds the
 * thresholds, the growing buffers and the learned characters. Read and Train both end in
 * DoReadOrTrain, which runs an optional scan, thresholding, stroke cleaning, box search and
 * classification in that order; training skips the scan and the box search. Range nodes and
 * learned nodes move between lists in use and free lists, and the destructors delete them.
 */
#include "ocr/omnifont/ofo_reader.h"

#include "foundation/alarm/alarm.h"
#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/omnifont/ofo_timing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Success is 0 and failures are negative. kCancelled must stay distinct, because DoReadOrTrain
// replaces other ComputeThreshold failures with default thresholds but stops on this one.
constexpr int kBadArgument = -75;
constexpr int kNoMemory = -64;
constexpr int kCancelled = -70;
constexpr int kUnknownMode = -78;

// Moves the range nodes to the shared free list instead of deleting them, so that the next
// constraint can reuse them. The width of 0 lies outside the 1 to 60 that SetCharacterConstraint
// accepts.
void ReleaseRanges(OfoParams* p, OfoCharacterConstraint& c) {
    OfoLink* node;
    // Pushing a node rewrites its links, so the loop takes the next node from the head again and
    // stops when the pop yields null.
    for (ListPopHead(&node, &c.ranges); node; ListPopHead(&node, &c.ranges))
        ListPushTail(node, &p->freeRanges);
    c.width = 0;
}

// Works only for lists of OfoRangeNode made with new. The cast relies on the link being the first
// member of the node.
void FreeList(OfoList& list) {
    OfoLink* node;
    for (ListPopHead(&node, &list); node; ListPopHead(&node, &list))
        delete reinterpret_cast<OfoRangeNode*>(node);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Reader objects and settings

COfoReaderCore::COfoReaderCore() : m_params(new OfoParams) {}

COfoReaderCore::~COfoReaderCore() {
    // Ranges still in use go to the free list first, so that one FreeList call deletes every range
    // node before the block that holds the lists goes.
    for (auto& c : m_params->constraints) {
        ReleaseRanges(m_params, c);
    }
    FreeList(m_params->freeRanges);
    delete m_params;
}

// The private object keeps the same OfoParams pointer, not a copy, so a setter called later
// affects the next read.
COfoReaderIntensityThresholding::COfoReaderIntensityThresholding()
    : m_private(new COfoReaderIntensityThresholdingPrivate(m_params)) {}

// Runs before the base destructor, so the private object goes while the parameters it points to
// still exist.
COfoReaderIntensityThresholding::~COfoReaderIntensityThresholding() {
    delete m_private;
}

// The test sees the argument as value and runs before the assignment, so a refused value leaves
// the old setting in force.
#define OFO_SETTER(name, field, test)                                                                        \
    int COfoReaderIntensityThresholding::name(int32_t value) {                                               \
        if (!(test))                                                                                         \
            return kBadArgument;                                                                             \
        field = value;                                                                                       \
        return 0;                                                                                            \
    }

int COfoReaderIntensityThresholding::SetPolarity(uint8_t value) {
    m_params->polarity = value;
    return 0;
}
// These setters check one value at a time; rules between settings wait until a read starts. A
// pitch weight of 5 and a gap weight of 3 are both accepted here, but DoReadOrTrain then returns
// kBadArgument for the pair.
OFO_SETTER(SetMaxCharacterGap, m_params->maxCharacterGap, value >= 0)
OFO_SETTER(SetMaxVerticalGap, m_params->maxVerticalGap, value >= 0)
OFO_SETTER(SetMinCharacterSpacing, m_params->minCharacterSpacing, value >= 0)
OFO_SETTER(SetMinStrokeWidth, m_params->minStrokeWidth, value >= 1)
OFO_SETTER(SetMinCharacterMass, m_params->minCharacterMass, value >= 1)
OFO_SETTER(SetMinStrokeSize, m_params->minStrokeSize, value >= 1)
OFO_SETTER(SetMinCharacterCount, m_params->minCharacterCount, value >= 0 && value <= 255)
OFO_SETTER(SetMaxCharacterCount, m_params->maxCharacterCount, value >= 1 && value <= 255)
OFO_SETTER(SetGapRegularityWeight, m_params->gapRegularityWeight, value >= 0 && value <= 10)
OFO_SETTER(SetWidthRegularityWeight, m_params->widthRegularityWeight, value >= 0 && value <= 10)
OFO_SETTER(SetPitchRegularityWeight, m_params->pitchRegularityWeight, value >= 0 && value <= 10)
OFO_SETTER(SetAspectTolerance, m_params->aspectTolerance, value >= 0 && value <= 400)
OFO_SETTER(SetSizeTolerance, m_params->sizeTolerance, value >= 0 && value <= 4000)
OFO_SETTER(SetThresholdMode, m_private->thresholdMode, value >= 0 && value <= 3)
OFO_SETTER(SetThresholdBlocks, m_private->thresholdBlocks, value >= 1)
OFO_SETTER(SetProcessingFlags, m_private->processingFlags, value >= 0 && value <= 7)
OFO_SETTER(SetScanMode, m_private->scanMode, value >= 0 && value <= 2)

int COfoReaderIntensityThresholding::SetCharacterWidthRange(int32_t minimum, int32_t maximum) {
    // The minimum must be strictly smaller, so 10 and 10 is refused. Both limits change together
    // or not at all.
    if (minimum < 0 || minimum >= maximum)
        return kBadArgument;
    m_params->minCharacterWidth = minimum;
    m_params->maxCharacterWidth = maximum;
    return 0;
}

int COfoReaderIntensityThresholding::SetCharacterHeightRange(int32_t minimum, int32_t maximum) {
    if (minimum < 0 || minimum >= maximum)
        return kBadArgument;
    m_params->minCharacterHeight = minimum;
    m_params->maxCharacterHeight = maximum;
    return 0;
}

int COfoReaderIntensityThresholding::SetFixedThresholds(int32_t low, int32_t high) {
    // The tests together keep low within 0 to 254 and high within 1 to 255.
    if (low < 0 || low >= high || high > 255)
        return kBadArgument;
    m_private->fixedLow = low;
    m_private->fixedHigh = high;
    return 0;
}

int COfoReaderIntensityThresholding::SetDropTallBoxes(uint8_t value) {
    m_private->dropTallBoxes = value;
    return 0;
}
int COfoReaderIntensityThresholding::SetDropShortBoxes(uint8_t value) {
    m_private->dropShortBoxes = value;
    return 0;
}
int COfoReaderIntensityThresholding::SetSubstituteCharacter(uint8_t value) {
    m_private->substituteCharacter = value;
    return 0;
}

int COfoReaderIntensityThresholding::SetMinCharacterScore(int32_t percent) {
    if (percent < 1 || percent > 100)
        return kBadArgument;
    // Scores are kept in thousandths: 75 percent is stored as 750.
    m_private->minCharacterScore = percent * 1000 / 100;
    return 0;
}

int COfoReaderIntensityThresholding::SetMinScanScore(int32_t percent) {
    // Only the low byte counts: -1 becomes 255 and is refused, while 256 becomes 0 and is
    // accepted.
    const int32_t value = percent & 0xFF;
    if (value > 100)
        return kBadArgument;
    m_private->minScanScore = value * 1000 / 100;
    return 0;
}

int COfoReaderIntensityThresholding::SetScanMargin(int32_t rows) {
    // Uses the same low-byte rule as SetMinScanScore, but the value stays a number of rows.
    // DoReadOrTrain adds it above and below an object found by the scan.
    const int32_t value = rows & 0xFF;
    if (value > 100)
        return kBadArgument;
    m_private->scanMargin = value;
    return 0;
}

int COfoReaderIntensityThresholding::SetFeatureMode(int32_t mode) {
    // Mode 0 is the one accepted value, and nothing is stored.
    return mode == 0 ? 0 : kBadArgument;
}

int COfoReaderIntensityThresholding::SetCharacterConstraint(const char* text, int32_t position,
                                                            int32_t width) {
    // The text is a run of chunks of 2 * width bytes: first the low ends for the characters of the
    // label, then the high ends. A null text clears the constraints of every position and ignores
    // the other arguments.
    OfoParams* p = m_params;
    if (!text) {
        for (auto& c : p->constraints)
            ReleaseRanges(p, c);
        return 0;
    }
    const size_t length = std::strlen(text);
    // The width test comes before the remainder, so a width of 0 is refused and cannot become a
    // division by zero.
    if (width < 1 || width > 60 || position < 0 || position >= kOfoMaxPositions || length == 0 ||
        length % size_t(2 * width) != 0)
        return kBadArgument;
    OfoCharacterConstraint& c = p->constraints[position];
    // A call replaces the old ranges of this position, and their nodes become available to the
    // loop below.
    ReleaseRanges(p, c);
    c.width = width;
    // With width 2 and the text "A0Z9", the one chunk gives two nodes in order: A to Z for the
    // first character and 0 to 9 for the second. Another chunk appends two more nodes, so the list
    // length is a multiple of width.
    for (size_t chunk = 0; chunk < length; chunk += size_t(2 * width)) {
        for (int32_t i = 0; i < width; ++i) {
            OfoLink* link;
            ListPopHead(&link, &p->freeRanges);
            OfoRangeNode* node =
                link ? reinterpret_cast<OfoRangeNode*>(link) : new (std::nothrow) OfoRangeNode;
            if (!node)
                return kNoMemory;
            // Going through uint8_t keeps codes above 127 positive where char is signed.
            node->low = uint8_t(text[chunk + size_t(i)]);
            node->high = uint8_t(text[chunk + size_t(width + i)]);
            ListPushTail(&node->link, &c.ranges);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Reading and training

int COfoReaderIntensityThresholding::Read(const uint8_t* image, const uint8_t* userBinary, int32_t stride,
                                          const OfoRect* region, int32_t verifyMode, int32_t* count,
                                          OfoCharResult* results, uint8_t* binaryOut, CAlarm* cancel,
                                          int32_t resultCapacity) {
    // Mode 0 reads freely, mode 1 scores the expected labels, and mode 2 reads first and then
    // scores an expected label that the reading did not match.
    if (verifyMode < 0 || verifyMode > 2)
        return kBadArgument;
    // The alarm is borrowed for this call alone. It is set back to null so that later calls do not
    // poll an object the caller may have destroyed.
    m_params->cancel = cancel;
    const int result = m_private->DoReadOrTrain(image, userBinary, stride, region, nullptr, count, results,
                                                verifyMode, binaryOut, resultCapacity);
    m_params->cancel = nullptr;
    return result;
}

int COfoReaderIntensityThresholding::Train(const uint8_t* image, const uint8_t* userBinary, int32_t stride,
                                           const OfoRect* region, const OfoRect* thresholdArea,
                                           int32_t labelLength, const char* label, int32_t reference) {
    if (!label || labelLength <= 0)
        return kBadArgument;
    OfoCharResult result{};
    // The label ends at the first zero byte, at labelLength or at kOfoMaxLabelLength, whichever
    // comes first, so it needs no terminator. "A" passed with a length of 5 is stored with length
    // 1, and a label that starts with a zero byte is refused.
    const int32_t n = std::min(labelLength, kOfoMaxLabelLength);
    result.labelLength = int32_t(strnlen(label, size_t(n)));
    if (result.labelLength == 0)
        return kBadArgument;
    std::memcpy(result.label, label, size_t(result.labelLength));
    result.reference = reference != 0;
    result.index = -1;
    // DoReadOrTrain requires a count and a result array. Here the single result carries the label
    // in, and the count is a local that is dropped.
    int32_t count = 1;
    return m_private->DoReadOrTrain(image, userBinary, stride, region, thresholdArea, &count, &result,
                                    kOfoTrainMode, nullptr, 1);
}

int COfoReaderIntensityThresholding::ComputeThresholds(const uint8_t* image, int32_t stride,
                                                       const OfoRect* region, int32_t* lows, int32_t* highs,
                                                       int32_t* count) {
    COfoReaderIntensityThresholdingPrivate& d = *m_private;
    // On entry *count is the room in lows and highs; on success it is the number of pairs written.
    if (!count || *count <= 0 || !image || !region || !lows || !highs)
        return kBadArgument;
    const OfoRect& r = *region;
    if (stride < r.right || r.left < 0 || r.left >= r.right || r.top < 0 || r.top >= r.bottom)
        return kBadArgument;
    // This must precede the block work, because it limits the number of blocks to what the
    // threshold arrays can hold.
    if (d.CheckCollectiveValidityOfAlgorithmParm(kOfoReadMode) != 0)
        return kBadArgument;
    int result = 0;
    if (d.thresholdMode == 1) {
        result = d.ComputeThreshold(image, stride, r, &lows[0], &highs[0]);
        if (result == 0)
            *count = 1;
    } else if (d.thresholdMode == 2 || d.thresholdMode == 3) {
        int32_t blockSize = 0;
        result = d.ComputeBlockThresholds(image, stride, r, &blockSize);
        if (result == 0) {
            *count = std::min(*count, d.BlocksInForce());
            // With 9 blocks in force and room for 4 pairs, the first 4 are copied and the count is
            // 4.
            for (int32_t i = 0; i < *count; ++i) {
                lows[i] = d.blockLows[i];
                highs[i] = d.blockHighs[i];
            }
        }
    } else {
        // Mode 0 ends here too: its pair is fixed by the caller, so there is nothing to compute.
        return kBadArgument;
    }
    if (d.Cancelled())
        return kCancelled;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Learned characters

int COfoReaderIntensityThresholding::LoadLearnedObjectList(const uint8_t* buffer, int64_t length) {
    return m_private->LoadLearnedObjectList(buffer, length);
}

int COfoReaderIntensityThresholding::ExportLearnedObjects(uint8_t** buffer, int32_t* length) {
    return m_private->ExportLearnedObjects(buffer, length);
}

int COfoReaderIntensityThresholding::ClearLearnedObjects() {
    m_private->ClearLearnedObjects();
    return 0;
}

int COfoReaderIntensityThresholding::RemoveLearnedObject(int32_t index) {
    COfoReaderIntensityThresholdingPrivate& d = *m_private;
    if (index < 0 || index >= d.learnedCount)
        return kBadArgument;
    // The node goes to the free list and the count follows the list, which LearnedAt and
    // ExportLearnedObjects rely on. Characters behind the removed one move down by one index.
    OfoLink* node = nullptr;
    if (ListRemoveAt(&node, &d.learned, index) != 0 || !node)
        return kBadArgument;
    d.ReleaseLearnedNode(reinterpret_cast<OfoLearnedCharacter*>(node));
    --d.learnedCount;
    return 0;
}

int COfoReaderIntensityThresholding::GetLearnedObjectCount(int32_t* count) {
    if (count)
        *count = m_private->learnedCount;
    return 0;
}

int COfoReaderIntensityThresholding::GetLearnedObjectInfo(int32_t index, int32_t* count, int32_t* length,
                                                          char* label, int32_t* height, int32_t* width) {
    COfoReaderIntensityThresholdingPrivate& d = *m_private;
    // The count is filled in even if the index turns out to be bad, and a caller that wants only
    // the count may pass any index.
    if (count)
        *count = d.learnedCount;
    if (!length && !label && !height && !width)
        return 0;
    const OfoLearnedCharacter* c = d.LearnedAt(index);
    if (!c)
        return kBadArgument;
    if (length)
        *length = c->labelLength;
    if (label) {
        // The label buffer needs labelLength + 1 bytes for the terminator, so a label of 3 bytes
        // takes 4.
        std::memcpy(label, c->label, size_t(c->labelLength));
        label[c->labelLength] = 0;
    }
    if (height)
        *height = c->height;
    if (width)
        *width = c->width;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Private state

OfoGrowBuffer::~OfoGrowBuffer() {
    std::free(data);
}

COfoReaderIntensityThresholdingPrivate::COfoReaderIntensityThresholdingPrivate(OfoParams* p) : params(p) {}

COfoReaderIntensityThresholdingPrivate::~COfoReaderIntensityThresholdingPrivate() {
    // Moves the learned nodes to the free list, so the loop below deletes both sets.
    ClearLearnedObjects();
    OfoLink* node;
    for (ListPopHead(&node, &freeLearned); node; ListPopHead(&node, &freeLearned))
        delete reinterpret_cast<OfoLearnedCharacter*>(node);
    for (OfoCell* pool : levelPools)
        std::free(pool);
}

bool COfoReaderIntensityThresholdingPrivate::Cancelled() const {
    // Without an alarm the work counts as not cancelled.
    return params->cancel && params->cancel->IsExpired();
}

// Returns a block of at least size bytes. A smaller request keeps the block: after 100 bytes,
// asking for 60 changes nothing, while asking for 200 replaces it and loses the contents. Pointers
// taken earlier may then dangle, so fetch them again after each call.
int COfoReaderIntensityThresholdingPrivate::AllocateGrowOnlyMemory(OfoGrowBuffer& buffer, int64_t size) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::AllocateGrowOnlyMemory");
    if (size < 0)
        return kBadArgument;
    if (buffer.data && buffer.size >= size)
        return 0;
    std::free(buffer.data);
    // Asking for at least 1 byte keeps a zero-size request from returning null and looking like a
    // failure. The size stays 0 until the allocation has succeeded.
    buffer.data = std::malloc(size_t(std::max<int64_t>(size, 1)));
    buffer.size = 0;
    if (!buffer.data)
        return kNoMemory;
    buffer.size = size;
    return 0;
}

int COfoReaderIntensityThresholdingPrivate::CheckCollectiveValidityOfAlgorithmParm(int32_t mode) const {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::CheckCollectiveValidityOfAlgorithmParm");
    // Covers rules that join several settings, which the separate setters cannot check because
    // they may be called in any order.
    const int32_t blocks = BlocksInForce();
    if (thresholdMode == 0 && fixedHigh < fixedLow)
        return kBadArgument;
    // The per-block pairs live in arrays of 255 entries.
    if ((thresholdMode == 2 || thresholdMode == 3) && (blocks <= 0 || blocks > kOfoMaxPositions))
        return kBadArgument;
    // Mode 1 computes a single pair for the whole area, so more than one block contradicts it.
    if (thresholdMode == 1 && blocks != 1)
        return kBadArgument;
    if (mode != 0 && mode != 1 && mode != 2 && mode != kOfoTrainMode)
        return kBadArgument;
    return 0;
}

OfoLearnedCharacter* COfoReaderIntensityThresholdingPrivate::TakeLearnedNode() {
    OfoLink* link;
    ListPopHead(&link, &freeLearned);
    OfoLearnedCharacter* node =
        link ? reinterpret_cast<OfoLearnedCharacter*>(link) : new (std::nothrow) OfoLearnedCharacter;
    // A reused node still holds its former character, so it is reset in full. This also clears its
    // links, which is fine because it has already left the free list.
    if (node)
        *node = OfoLearnedCharacter{};
    return node;
}

void COfoReaderIntensityThresholdingPrivate::ReleaseLearnedNode(OfoLearnedCharacter* node) {
    // The node must not be on the learned list any more, since the push rewrites its links.
    // Adjusting learnedCount is left to the caller.
    ListPushTail(&node->link, &freeLearned);
}

void COfoReaderIntensityThresholdingPrivate::ClearLearnedObjects() {
    OfoLink* node;
    // The nodes are kept for TakeLearnedNode, so loading again needs new memory only for
    // characters beyond the earlier number.
    for (ListPopHead(&node, &learned); node; ListPopHead(&node, &learned))
        ListPushTail(node, &freeLearned);
    learnedCount = 0;
}

OfoLearnedCharacter* COfoReaderIntensityThresholdingPrivate::LearnedAt(int32_t index) const {
    if (index < 0 || index >= learnedCount)
        return nullptr;
    // Walks from the head, so the cost grows with the index. The result is owned by the list and
    // must not be deleted by the caller.
    OfoLink* at = learned.head;
    for (int32_t i = 0; i < index && at; ++i)
        at = at->next;
    return reinterpret_cast<OfoLearnedCharacter*>(at);
}

int COfoReaderIntensityThresholdingPrivate::LoadLearnedObjectList(const uint8_t* buffer, int64_t length) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::LoadLearnedObjectList");
    // The old characters go before the buffer is looked at, so a refused buffer leaves nothing
    // learned.
    ClearLearnedObjects();
    if (AllocateGrowOnlyMemory(normalised, kOfoNormalisedBytes) != 0 ||
        AllocateGrowOnlyMemory(workImage, kOfoNormalisedBytes) != 0)
        return kNoMemory;
    if (!buffer || length < 4)
        return kBadArgument;
    // The prefix is a little-endian byte count that leaves out its own 4 bytes: 2, 1, 0, 0 gives
    // 258. A value with the top bit set turns negative through int32_t and is refused below.
    const int64_t bytes = int32_t(uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 |
                                  uint32_t(buffer[3]) << 24);
    // Font data comes from uploads: the count must fit the bytes that follow it.
    if (bytes < 0 || bytes % kOfoRecordBytes != 0 || bytes > length - 4)
        return kBadArgument;
    if (Cancelled())
        return kCancelled;
    const int64_t records = bytes / kOfoRecordBytes;
    OfoLearnedCharacter probe{};
    // A first pass checks every record with a scratch node, so a malformed one near the end is
    // found before anything is added to the list.
    for (int64_t i = 0; i < records; ++i)
        if (!ReadLearnedRecord(buffer + 4 + i * kOfoRecordBytes, probe))
            return kBadArgument;
    for (int64_t i = 0; i < records; ++i) {
        OfoLearnedCharacter* node = TakeLearnedNode();
        if (!node)
            return kNoMemory;
        // The result can be ignored because the same bytes passed the check above.
        ReadLearnedRecord(buffer + 4 + i * kOfoRecordBytes, *node);
        ::PackNormalisedImage(normalised.As<uint8_t>(), node->packed, false);
        const int result = ComputeMassFeatures(normalisedSize, node->features);
        if (result != 0) {
            // The node is on no list yet, so it would leak if it were not handed back here.
            ReleaseLearnedNode(node);
            return result;
        }
        ListPushTail(&node->link, &learned);
        ++learnedCount;
    }
    return 0;
}

int COfoReaderIntensityThresholdingPrivate::ExportLearnedObjects(uint8_t** buffer, int32_t* length) {
    if (!buffer)
        return kBadArgument;
    *buffer = nullptr;
    // The output has the layout LoadLearnedObjectList reads: a 4-byte count, then the records. The
    // caller owns the block and must release it with std::free; *buffer stays null on failure.
    const int64_t bytes = int64_t(learnedCount) * kOfoRecordBytes;
    uint8_t* out = static_cast<uint8_t*>(std::malloc(size_t(bytes + 4)));
    if (!out)
        return kNoMemory;
    // Writing byte by byte keeps the prefix little-endian on any machine: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(uint32_t(bytes) >> (8 * i));
    uint8_t* at = out + 4;
    // The block is sized from learnedCount but filled by following the links, so the two must
    // agree or the writes would run past the end.
    for (OfoLink* n = learned.head; n; n = n->next, at += kOfoRecordBytes)
        WriteLearnedRecord(*reinterpret_cast<OfoLearnedCharacter*>(n), at);
    *buffer = out;
    if (length)
        *length = int32_t(bytes + 4);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Read or train

int COfoReaderIntensityThresholdingPrivate::DoReadOrTrain(const uint8_t* image, const uint8_t* userBinary,
                                                          int32_t stride, const OfoRect* region,
                                                          const OfoRect* thresholdArea, int32_t* count,
                                                          OfoCharResult* results, int32_t mode,
                                                          uint8_t* binaryOut, int32_t capacity) {
    OFO_TIMED("COfoReaderIntensityThresholdingPrivate::DoReadOrTrain");
    if (!image || !region || !count || !results || capacity <= 0)
        return kBadArgument;
    if (Cancelled())
        return kCancelled;
    const OfoParams& p = *params;
    // Right and bottom are exclusive, so a rectangle with right 640 fits a stride of 640. The
    // height of the image is not passed in, so the caller must make sure that bottom lies within
    // it.
    auto validRect = [stride](const OfoRect& r) {
        return stride >= r.right && 0 <= r.left && r.left < r.right && 0 <= r.top && r.top < r.bottom;
    };
    if (!validRect(*region) || region->right - region->left < p.minStrokeWidth ||
        p.minCharacterWidth >= p.maxCharacterWidth || p.minCharacterHeight >= p.maxCharacterHeight ||
        (p.pitchRegularityWeight != 0 && (p.gapRegularityWeight != 0 || p.widthRegularityWeight != 0)))
        return kBadArgument;
    // The separate area matters only in training with computed thresholds, so it is checked only
    // then.
    if (mode == kOfoTrainMode && thresholdArea && thresholdMode != 0 && !validRect(*thresholdArea))
        return kBadArgument;
    int result = CheckCollectiveValidityOfAlgorithmParm(mode);
    if (result != 0)
        return result;
    // Results share their index with the constraints array, so the capacity may not exceed
    // kOfoMaxPositions.
    capacity = std::min(capacity, kOfoMaxPositions);
    // In modes 1 and 2, *count on entry says how many results carry an expected label. With a
    // capacity of 10 and a count of 12, 10 are used.
    const int32_t expected = (mode == 1 || mode == 2) ? std::clamp(*count, 0, capacity) : 0;
    OfoRect working = *region;
    int32_t found = 0;

    // At most two passes run: the scan and the step that asks for a repeat both require pass 0.
    for (int pass = 0;; ++pass) {
        // Training can take its thresholds from a wider area than the character's own box, so that
        // the surroundings count too.
        area = working;
        if (mode == kOfoTrainMode && thresholdArea && thresholdMode != 0)
            area = *thresholdArea;
        auto prepareArea = [this]() {
            areaWidth = area.right - area.left;
            areaHeight = area.bottom - area.top;
            // The product is taken in 64 bits because 50000 by 50000 pixels would overflow 32.
            const int64_t bytes = int64_t(areaWidth) * areaHeight;
            if (AllocateGrowOnlyMemory(binary, bytes) != 0 ||
                AllocateGrowOnlyMemory(columnMap, areaWidth + 1) != 0)
                return kNoMemory;
            // The buffer may be reused and still hold pixels of an earlier image.
            std::memset(binary.data, 0, size_t(bytes));
            return 0;
        };
        if ((result = prepareArea()) != 0)
            return result;

        if (mode != kOfoTrainMode && scanMode != 0 && pass == 0) {
            found = 0;
            result = ScanSearch(image, stride, area, &found, results, capacity);
            *count = found;
            if (result != 0)
                return result;
            if (found > 0) {
                // In scan mode 2 the scan result is final. Its boxes need no shift, because in
                // pass 0 the area is the region itself.
                if (scanMode == 2) {
                    if (binaryOut)
                        std::memcpy(binaryOut, binary.data, size_t(areaWidth) * size_t(areaHeight));
                    return 0;
                }
                // Several objects are returned as they are; a single one just narrows the area for
                // a full read.
                if (found > 1)
                    return 0;
                const OfoCharResult& object = results[0];
                // The new area starts 3 columns before the object and runs to the region's right
                // edge. With region and area starting at column 100 and the object at 20, it
                // starts at 117. The limits keep it inside the region.
                working.left = std::max(region->left, area.left + object.left - 3);
                working.top = std::max(region->top, area.top + object.top - scanMargin);
                working.bottom = std::min(region->bottom, area.top + object.bottom + scanMargin);
                working.right = region->right;
                area = working;
                // The area has a new size, so areaWidth, the row step of the binary image, must be
                // set again and the scan's pixels cleared.
                if ((result = prepareArea()) != 0)
                    return result;
            }
        }

        uint8_t* bin = binary.As<uint8_t>();
        // This is the one mode that uses the caller's own binary image; the others ignore it.
        if (thresholdMode == 0) {
            blockLows[0] = fixedLow;
            blockHighs[0] = fixedHigh;
            result = userBinary ? CopyUserSuppliedBinaryImage(userBinary, stride, area)
                                : CreateBinaryImageBlock(image, stride, area, 0, 0, fixedLow, fixedHigh, bin,
                                                         areaWidth);
        } else if (thresholdMode == 1) {
            int32_t low = 0, high = 0;
            result = ComputeThreshold(image, stride, area, &low, &high);
            // Cancelling ends the read, while any other failure goes on with half of the intensity
            // range: 127 to 255 if Light() holds, otherwise 0 to 127.
            if (result == kCancelled)
                return result;
            if (result != 0) {
                low = Light() ? 127 : 0;
                high = Light() ? 255 : 127;
            }
            blockLows[0] = low;
            blockHighs[0] = high;
            result = CreateBinaryImageBlock(image, stride, area, 0, 0, low, high, bin, areaWidth);
        } else if (thresholdMode == 2 || thresholdMode == 3) {
            result = ComputeBlockThresholds(image, stride, area, &blockSize);
            // Block rectangles are in image coordinates, but the target offset counts from the
            // area: a block at column 150 in an area starting at 100 is written from column 50.
            // The loop ends at the first failure.
            for (int32_t i = 0; result == 0 && i < BlocksInForce(); ++i) {
                const OfoRect r = BlockRect(area, i, blockSize);
                result = CreateBinaryImageBlock(image, stride, r, r.left - area.left, r.top - area.top,
                                                blockLows[i], blockHighs[i], bin, areaWidth);
            }
        } else {
            return kUnknownMode;
        }
        if (result != 0)
            return result;
        if ((result = CleanStrokes()) != 0)
            return result;

        if (binaryOut) {
            // The binary image covers the area; the caller's buffer covers the region.
            const int32_t regionWidth = region->right - region->left;
            const bool same = area.left == region->left && area.top == region->top &&
                              area.right == region->right && area.bottom == region->bottom;
            if (same) {
                std::memcpy(binaryOut, bin, size_t(areaWidth) * size_t(areaHeight));
            } else {
                // Pixels outside the overlap stay 0. With the region at column 100 and the area at
                // 117, the first 17 columns are 0 and copying starts at column 17.
                std::memset(binaryOut, 0, size_t(regionWidth) * size_t(region->bottom - region->top));
                const int32_t left = std::max(area.left, region->left),
                              right = std::min(area.right, region->right);
                for (int32_t y = std::max(area.top, region->top);
                     y < std::min(area.bottom, region->bottom) && left < right; ++y)
                    std::memcpy(binaryOut + size_t(y - region->top) * regionWidth + (left - region->left),
                                bin + size_t(y - area.top) * areaWidth + (left - area.left),
                                size_t(right - left));
            }
        }

        if (mode == kOfoTrainMode) {
            // The region itself serves as the box: columns 120 to 140 in an area starting at 100
            // become 20 to 40.
            OfoCharResult& r = results[0];
            // The character's box inside the thresholding area; a box outside it has nothing to learn.
            r.left = std::max(region->left - area.left, 0);
            r.top = std::max(region->top - area.top, 0);
            r.right = std::min(region->right - area.left, areaWidth);
            r.bottom = std::min(region->bottom - area.top, areaHeight);
            if (r.left >= r.right || r.top >= r.bottom)
                return kBadArgument;
            AssignBoxThresholds(r);
            return ClassifyObject(&r, bin, areaWidth, nullptr, -1, 1);
        }

        // The scan may have left its own count here.
        found = 0;
        result = FindBoundingBoxes(&found, results, capacity);
        *count = found;
        if (result != 0)
            return result;
        // Flag 4 crops the area to the rows the boxes cover and repeats the work, so thresholds
        // are computed without the empty rows. With area.top 10, height 40 and boxes from row 5 to
        // 25, the second pass covers rows 15 to 35. If the boxes already span the full height, a
        // repeat would change nothing and is skipped.
        if ((processingFlags & 4) && pass == 0 && found > 0) {
            int32_t top = areaHeight, bottom = 0;
            for (int32_t j = 0; j < found; ++j) {
                top = std::min(top, results[j].top);
                bottom = std::max(bottom, results[j].bottom);
            }
            if (top < bottom && (top != 0 || bottom != areaHeight)) {
                working.top = area.top + top;
                working.bottom = area.top + bottom;
                continue;
            }
        }
        break;
    }

    uint8_t* bin = binary.As<uint8_t>();
    for (int32_t j = 0; j < found; ++j) {
        if (Cancelled())
            return kCancelled;
        OfoCharResult& r = results[j];
        char savedLabel[kOfoLabelBytes] = {};
        int32_t savedLength = 0;
        uint8_t savedReference = 0;
        const bool hasExpected = j < expected;
        // The expected label is set aside because ClassifyObject works on the same result and may
        // replace it.
        if (hasExpected) {
            savedLength = std::clamp(r.labelLength, 0, kOfoMaxLabelLength);
            std::memcpy(savedLabel, r.label, size_t(savedLength));
            savedReference = r.reference;
        }
        // An expected label made of just the substitute character stands for an unknown one, so
        // that position is read freely.
        const bool checked =
            hasExpected && !(savedLength == 1 && uint8_t(savedLabel[0]) == substituteCharacter);
        // Mode 1 skips the free reading for a position with an expected label, since the step
        // below scores that label directly.
        if (!(mode == 1 && checked)) {
            if ((result = ClassifyObject(&r, bin, areaWidth, &params->constraints[j], -1, 0)) != 0)
                return result;
        }
        // The lengths are compared first, so memcmp runs only on labels of equal length.
        const bool differs = r.score < 0 || r.labelLength != savedLength ||
                             std::memcmp(r.label, savedLabel, size_t(savedLength)) != 0;
        // In mode 2, if "B" is expected and "8" was read, "B" is put back and scored. If "B" was
        // read, the first result stands and the second call is saved.
        if (checked && (mode == 1 || (mode == 2 && differs))) {
            std::memset(r.label, 0, sizeof r.label);
            std::memcpy(r.label, savedLabel, size_t(savedLength));
            r.labelLength = savedLength;
            r.reference = savedReference;
            if ((result = ClassifyObject(&r, bin, areaWidth, nullptr, -1, 1)) != 0)
                return result;
        }
    }
    // Boxes are found relative to the area; callers get them relative to their region.
    const int32_t dx = area.left - region->left, dy = area.top - region->top;
    // With the region at column 100 and the area at 117, dx is 17 and a box starting at 5 is
    // reported at 22.
    for (int32_t j = 0; j < found; ++j) {
        results[j].left += dx;
        results[j].right += dx;
        results[j].top += dy;
        results[j].bottom += dy;
    }
    return 0;
}
