#pragma once
// The background terminal: a system-terminal session turned into a stream of asynchronous records
// for a monitoring client. 'B' 'S' starts it; the session then still takes every command and, every
// 500 ms, sends the records the client subscribed to, and streams the inspected images with their
// markings at a rate fitted to the link.

#include <cstdint>

class CImage;
class CMsgStream;
class CPort;
struct IoLogRecord;
struct TMState;

// The 'B' command group; the status to answer. 'B' 'S' returns only when the session ends.
int BackgroundTerminalCommand(TMState* session);

// The slot the terminal with that number shows, with a use added; -1 when there is no such terminal
// or it shows none.
int AcquireBackgroundTerminalImage(uint32_t number);
// The image a session's own background terminal shows, with a use added (null when none), and its
// release: the held image of product re-runs.
CImage* AcquireSessionBackgroundImage(TMState* session);
void ReleaseSessionBackgroundImage(TMState* session, CImage* image);

// Serialises renders against other readers of the same results; waits without limit.
void LockInspectionResults();
void UnlockInspectionResults();

// Default size of a streaming session's send buffer, and the bounds 'B' 'b' accepts.
constexpr int32_t kDefaultPortBufferSize = 32768;
constexpr int32_t kMinPortBufferSize = 4096;
constexpr int32_t kMaxPortBufferSize = 65536;

// Background terminals alive now (for tests and the shutdown path).
int CountBackgroundTerminals();

// ---- Pieces with a rule of their own, exposed for their tests ----

// The preview settings for a window of that many pixels: the estimated time t and the factor f, then
// the encoding and bits per pixel.
struct PreviewChoice {
    int32_t t = 0;
    int32_t f = 0;
    uint8_t encoding = 0;
    uint8_t bits = 8;
};
PreviewChoice ChoosePreviewEncoding(uint32_t pixels, int dx, int dy, int32_t throughputMs, int32_t throughputBytes,
                                    uint32_t targetMs, uint32_t highestLevel);

// Record 8 for new I/O log entries, oldest first: control 4, records of as many entries as fit the
// message, control 5. The first record's flag tells whether nothing was lost. The records sent.
int SendIoEventRecords(CMsgStream* stream, CPort* port, const IoLogRecord* oldestFirst, int count, bool nothingLost);

// The learn counters of record 22 (item 0..3) belong to the tools that learn; the program
// installs their reader (none: every counter reads 0).
using LearnCounterReader = uint32_t (*)(int item);
void SetLearnCounterReader(LearnCounterReader reader);

// Record 12 carries one status per background script. The script layer walks its slots and,
// per slot, writes the status into the stream Begin gives; End sends that record.
class CZorOStream;
class CBgScriptStatusTarget {
public:
    virtual CZorOStream* Begin() = 0;
    virtual void End() = 0;

protected:
    ~CBgScriptStatusTarget() = default;
};
using BackgroundScriptStatusWriter = void (*)(CBgScriptStatusTarget& target);
void SetBackgroundScriptStatusWriter(BackgroundScriptStatusWriter writer);
