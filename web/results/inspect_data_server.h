// The inspect data server: a thread that re-runs the product's tools on the newest kept image so
// that they draw their markings, writes the results table, and publishes the finished record
// while it prepares the other one. Web requests read the published record.
#pragma once

#include "foundation/thread/thread.h"
#include "imaging/draw/image_draw.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class CZorOStream;
class CProduct;
class CNameValueTable;

// Writes a results text for a product.
class CWsResultsStringGenerator {
public:
    virtual ~CWsResultsStringGenerator() = default;
    // 1 on success.
    virtual int Generate(std::string& text, CProduct* product, int) = 0;
};

// The HTML results table of the web pages.
class CxHtmlResultsGenerator : public CWsResultsStringGenerator {
public:
    int Generate(std::string& text, CProduct* product, int) override;
};

class CWsInspectionResults : public CImageDraw {
public:
    class CWSMarkingSelector : public CImageDraw::CMarkingSelector {
    public:
        CWSMarkingSelector(CImageDraw* draw, int markingType) : CMarkingSelector(draw), m_type(markingType) {}
        int GetMarkingLevel(CSensor* sensor, int result) override;

    private:
        int m_type;
    };

    ~CWsInspectionResults() override;
    // Releases the previous slot's use and adopts the use the caller holds on the new one; -1
    // empties the record.
    void SetImageSlot(int slot);
    // 1 on failure.
    int Generate(CWsResultsStringGenerator* generator, int32_t timeLimitMs);
    void Reinspect(CProduct* product, int32_t timeLimitMs);

    uint8_t* m_transferBuffer = nullptr;
    std::string m_text;
    int m_imageSlot = -1;
    int32_t m_imageId = -1;
    int m_markingType = 3;
};

class CInspectDataServer : public CThread {
public:
    int Run() override;

    std::atomic<int32_t> Marking{0};
    std::atomic<int32_t> ImageSelect{0};
    std::atomic<int32_t> ImageResolution{0};

    // The published record for reading; -4 when the time-out passed (0 or less: none).
    int Acquire(CWsInspectionResults** record, int32_t timeoutMs);
    int Release(CWsInspectionResults** record);
    // Exchanges the published record with *record once no reader holds it.
    int Swap(CWsInspectionResults** record, int32_t timeoutMs);
    int WaitConsumed(int32_t timeoutMs);

    void NoteRequest();
    bool IsInitialised() const { return m_initialised.load(); }
    std::atomic<bool> m_startPending{false};
    uint32_t m_idleLimitS = 300;

private:
    void Close();

    CWsInspectionResults m_records[2];
    CWsInspectionResults* m_back = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    CWsInspectionResults* m_current = nullptr;
    int m_readers = 0;
    bool m_swapPending = false;
    bool m_consumed = true;
    std::atomic<uint32_t> m_lastRequest{0};
    std::atomic<bool> m_initialised{false};
    std::atomic<bool> m_stop{false};
};

// The data server once it is initialised, else null; starts it on demand.
CInspectDataServer* GetDataServer();
int WriteLatestResultsHtml(CZorOStream& out);
int WriteLatestImageBmp(CZorOStream& out, int32_t imageId);
int ConfigureDataServer(CZorOStream& out, const CNameValueTable& table);

// Seconds clock of the idle end (tests); null restores the wall clock.
void SetDataServerClock(uint32_t (*clock)());
// Whether the thread is running (tests).
bool IsDataServerRunning();
