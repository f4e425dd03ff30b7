/*
 * Renders the newest kept image into one of two records on a background thread while web requests
 * read the other one. Run picks an image slot, hands it to the back record, lets Generate re-run
 * the tools and write the table, and exchanges the records with Swap. One mutex and one condition
 * variable guard the published pointer, the reader count and the flags, so a record changes hands
 * only while no reader is counted. Request functions get the server from GetDataServer and go
 * through Acquire and Release. The thread ends when requests stay away, and a later request starts
 * it again.
 */
#include "web/results/inspect_data_server.h"

#include "comms/background/background_terminal.h"
#include "foundation/alarm/alarm.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/base/name_value_table.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/export/bmp_export.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "web/http/markup_escape.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace {

// Replacement for the wall clock, or null. It is atomic because the server thread reads it through
// Now while another thread may set it.
std::atomic<uint32_t (*)()> g_clock{nullptr};

uint32_t Now() {
    if (uint32_t(*clock)() = g_clock.load())
        return clock();
    return static_cast<uint32_t>(std::time(nullptr));
}

CInspectDataServer& Server() {
    // Never destroyed: its thread may still be running while the program exits.
    static CInspectDataServer& server = *new CInspectDataServer;
    return server;
}

void Write(CZorOStream& out, const std::string& text) {
    out.Write(text.data(), static_cast<int>(text.size()));
}

// Waits with a limit in ms; 0 or less waits without one. False on time-out.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int32_t ms, Pred p) {
    // The predicate is tested before any waiting, so a condition that already holds returns at
    // once in both branches.
    if (ms <= 0) {
        cv.wait(lock, p);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), p);
}

} // namespace

void SetDataServerClock(uint32_t (*clock)()) {
    g_clock.store(clock);
}

int CWsInspectionResults::CWSMarkingSelector::GetMarkingLevel(CSensor* sensor, int) {
    if (!sensor)
        return 0;
    // Maps the marking type set by the web request to a drawing level. Type 1 marks only enabled
    // sensors and type 2 only disabled ones; a type outside 1 to 8, such as the server's initial
    // 0, gives level 0.
    switch (m_type) {
    case 1:
        return sensor->m_enabled ? 1 : 0;
    case 2:
        return sensor->m_enabled ? 0 : 1;
    case 3:
        return 1; // the tools keep no marking level of their own: their plain marks
    case 4:
        return 1;
    case 5:
        return 2;
    case 6:
    case 7:
        return 3;
    case 8:
        return 4;
    default:
        return 0;
    }
}

CWsInspectionResults::~CWsInspectionResults() {
    SetImageSlot(-1);
}

// The record owns one use of its slot. The caller must already hold a use on the new slot and must
// not release it afterwards.
void CWsInspectionResults::SetImageSlot(int slot) {
    if (m_imageSlot >= 0) {
        // The overlay and the image are detached before the use is given back, because after that
        // the record has no claim on the slot's image.
        SetOverlayBuffer(nullptr);
        AttachImage(nullptr, false);
        ReleaseImageSlotUse(m_imageSlot);
    }
    m_imageSlot = -1;
    m_imageId = -1;
    if (slot < 0)
        return;
    m_imageSlot = slot;
    m_imageId = GetImageSlotImageId(slot);
    AttachImage(GetImageSlot(slot), false);
    SetColorOverlay(true);
    // The transfer buffer must have been allocated before a slot is set; Run does that for both
    // records at its start.
    SetOverlayBuffer(m_transferBuffer);
}

// Runs the tools into output buffer 1 and combines their bits into the product's second result.
// The caller holds the product lock, as Generate does.
void CWsInspectionResults::Reinspect(CProduct* product, int32_t timeLimitMs) {
    const uint32_t mask = GetProductCombineMask(product);
    // Bits inside the mask are combined by AND and start as ones, bits outside it by OR and start
    // as zeros. If no sensor contributes, bit 0 is therefore 1 when the mask has it and 0 when it
    // has not.
    uint32_t andBits = 0x1FFFF, orBits = 0;
    // The product's own time-out from the image's trigger, or the given limit on this thread's run time.
    CProductAlarm productDeadline;
    CProductReinspectAlarm limitDeadline;
    CAlarm* deadline = &productDeadline;
    CImage* image = m_imageSlot >= 0 ? GetImageSlot(m_imageSlot) : nullptr;
    if (timeLimitMs == -1) {
        if (image)
            product->m_output.MakeAlarm(productDeadline, image->m_timeStamps);
    } else {
        // The sum is made in 64 bits and the limit is scaled by 1000: a limit of 500 adds 500000
        // to the thread's run time.
        limitDeadline.Arm(3, static_cast<int64_t>(KSGetThreadRunTime()) + int64_t(timeLimitMs) * 1000);
        deadline = &limitDeadline;
    }
    CInspectionContext ctx;
    ctx.transformId = product->m_transformId;
    ctx.imageManager = this;
    ctx.deadlines1.Add(deadline);
    ctx.deadlines2.Add(deadline);
    CWSMarkingSelector selector(this, m_markingType);
    // While inspections are held the sensors are still called, but with the not-inspected status,
    // and none of them enters the combined result.
    const bool held = GetInspectionHoldCount() > 0;
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
        // Replicated sensors are left out here, and the results table leaves their result cell
        // empty for the same reason.
        if (s->m_replicationGroup != -1)
            continue;
        m_sensorTiming = RUN_RERUN;
        ctx.runKind = RUN_RERUN;
        ctx.outputBuffer = 1;
        const int status = s->RunInspection(ctx, held ? SENSOR_NOT_INSPECTED : 0);
        ReleaseScratchImages();
        if (held || status > 0)
            continue;
        // A negative status contributes the fail bits and zero the pass bits; positive ones were
        // skipped above.
        const uint32_t bits = status < 0 ? s->m_failBits : s->m_passBits;
        orBits |= bits;
        // Bits the sensor uses for neither outcome are set in the operand, so they leave andBits
        // alone. With pass bits 1 and fail bits 2, a failing sensor gives 2 | ~3, which clears bit
        // 0 and keeps all the others.
        andBits &= bits | ~(s->m_passBits | s->m_failBits);
    }
    {
        CGlobalLockGuard lock;
        // Only bit 0 of the combination decides: set gives -1, clear gives 16.
        product->m_secondResult = (((andBits & mask) | (orBits & ~mask)) & 1) ? int8_t(-1) : int8_t(16);
    }
}

int CWsInspectionResults::Generate(CWsResultsStringGenerator* generator, int32_t timeLimitMs) {
    m_text.clear();
    CProduct* product = m_imageSlot >= 0 ? GetImageSlotProduct(m_imageSlot) : nullptr;
    if (!product)
        return 1;
    // The reference is taken before the lock and dropped after the unlock, so the product stays
    // referenced as long as it is locked.
    RetainProduct(product);
    LockProduct(product, 1);
    Reinspect(product, timeLimitMs);
    const int result = generator ? generator->Generate(m_text, product, -1) : 1;
    // The table reads buffer 1 before it is reset.
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        s->ResetOutputs(1);
    UnlockProduct(product, 1);
    ReleaseProductRef(product);
    return result;
}

// Appends to the text and does not clear it; CWsInspectionResults::Generate empties it beforehand.
// Without a product the same outer element is written with a message inside, so the page finds it
// either way.
int CxHtmlResultsGenerator::Generate(std::string& text, CProduct* product, int) {
    text += "<div id=\"zorResultsTable\">";
    if (!product) {
        text += "<h3>No active product selected</h3>";
    } else {
        text += "<table border=\"1\" cellspacing=\"2\" >";
        text += "<tr><td>Sensor</td><td>Result</td><td>Type</td><td>NumPass</td><td>NumFail</td>\r\n";
        for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
            std::string result;
            if (s->m_replicationGroup == -1) {
                // Buffer 1 holds the outcome of the re-run, so this must happen before Generate
                // resets it. A sensor without an output gets an empty cell.
                if (CSensorOutput* o = s->GetOutput(1, 0)) {
                    const int8_t code = static_cast<int8_t>(o->m_status);
                    // The status is read as a signed byte: -1 shows as Fail, 100 as NA and the
                    // other non-negative values as Pass.
                    result = code < 0 ? "Fail" : code == 100 ? "NA" : "Pass";
                }
            }
            int32_t counts[2] = {0, 0};
            s->GetPassFailCounts(counts);
            const char* type = s->GetModule() ? s->GetModule()->GetDisplayName() : "";
            // Names are the user's: escaped so they cannot bring markup into the page.
            text += "<tr><td>" + HtmlEscape(static_cast<const char*>(s->m_name)) + "</td><td>" + result +
                    "</td><td>" + HtmlEscape(type ? type : "") + "</td><td>" + std::to_string(counts[0]) +
                    "</td><td>" + std::to_string(counts[1]) + "</td></tr>\r\n";
        }
        text += "</table>";
    }
    text += "</div>";
    return 1;
}

int CInspectDataServer::Acquire(CWsInspectionResults** record, int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // New readers wait while a swap is pending. Otherwise overlapping readers could keep the count
    // above zero and the swap would never get its turn.
    if (!WaitFor(m_changed, lock, timeoutMs, [&] { return !m_swapPending; }))
        return -4;
    ++m_readers;
    *record = m_current;
    // Tells the thread that the published record has been looked at, which ends its WaitConsumed.
    m_consumed = true;
    m_changed.notify_all();
    return 0;
}

int CInspectDataServer::Release(CWsInspectionResults** record) {
    if (!record || !*record)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The published record cannot be exchanged while a reader is counted, so a held record is
    // still the current one; another pointer is refused with -2 and the count stays.
    if (*record != m_current)
        return -2;
    --m_readers;
    *record = nullptr;
    m_changed.notify_all();
    return 0;
}

int CInspectDataServer::Swap(CWsInspectionResults** record, int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Set before the wait so that Acquire admits nobody new while the present readers finish.
    m_swapPending = true;
    if (!WaitFor(m_changed, lock, timeoutMs, [&] { return m_readers == 0; })) {
        // On a time-out the flag is taken back and the waiting readers are woken; *record still
        // points to the caller's own record.
        m_swapPending = false;
        m_changed.notify_all();
        return -4;
    }
    // The caller gets the formerly published record back and owns it from here on, which is how
    // the back record alternates between the two.
    std::swap(m_current, *record);
    m_consumed = false;
    m_swapPending = false;
    m_changed.notify_all();
    return 0;
}

int CInspectDataServer::WaitConsumed(int32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitFor(m_changed, lock, timeoutMs, [&] { return m_consumed || m_stop.load(); }) ? 0 : -4;
}

void CInspectDataServer::NoteRequest() {
    m_lastRequest.store(Now());
}

int CInspectDataServer::Run() {
    SetName("WS Inspect Data Server");
    const int32_t keptEvent = GetImageKeptEvent();
    int users = 0;
    for (CWsInspectionResults& r : m_records) {
        // Both records need their buffer before any slot is set. If one allocation fails, Close
        // frees the buffer already obtained.
        r.m_transferBuffer = AllocImageTransferBuffer(&users);
        if (!r.m_transferBuffer) {
            Close();
            return 0;
        }
    }
    CWsInspectionResults* published = &m_records[0];
    // Publishes an empty record first, so early requests get an empty text or a blank image. The
    // null that comes back is dropped, and the second record becomes the back one.
    Swap(&published, 0);
    m_back = &m_records[1];
    m_idleLimitS = 300;
    NoteRequest();
    // Set only after a record is published, since GetDataServer hands out the server from this
    // moment.
    m_initialised.store(true);

    int32_t seen = 0;
    KSWaitEventCounter(keptEvent, seen, 0);
    while (GetCurrentCameraDriver() && !KSIsShuttingDown()) {
        bool consumed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            consumed = m_consumed;
        }
        // Gives readers up to 200 ms to fetch the last record. The outcome is not used, so new
        // images are worked on even when nobody reads.
        if (!consumed)
            WaitConsumed(200);
        int32_t sampled = seen;
        const int slot = FindNewestImageWithResult(ImageSelect.load() == 1   ? 16
                                                   : ImageSelect.load() == 2 ? -1
                                                                             : -3,
                                                   ImageSelect.load() == 2 ? -1 : 63);
        bool fresh = false;
        // The slot is compared with the back record, not the published one. If it is already
        // there, the use added by the lookup is surplus and is given back.
        if (slot >= 0 && slot == m_back->m_imageSlot)
            ReleaseImageSlotUse(slot);
        else if (slot >= 0) {
            // The record takes over the use the lookup added.
            m_back->SetImageSlot(slot);
            fresh = true;
        }
        if (fresh) {
            // The record keeps its own copy, so a setting changed during the re-run does not mix
            // two kinds of marking in one image.
            m_back->m_markingType = Marking.load();
            CxHtmlResultsGenerator generator;
            // Held for the re-run only and released before Swap, which may wait up to 2000 ms for
            // readers.
            LockInspectionResults();
            m_back->Generate(&generator, -1);
            UnlockInspectionResults();
            Swap(&m_back, 2000);
        } else {
            KSWaitEventCounter(keptEvent, sampled, 1000);
            seen = sampled;
        }
        // Exactly 300 seconds without a request still keep the thread; at 301 it ends.
        if (Now() - m_lastRequest.load() > m_idleLimitS)
            break;
    }
    Close();
    return 0;
}

void CInspectDataServer::Close() {
    // Cleared first, so that GetDataServer stops handing out the server before the records are
    // emptied.
    m_initialised.store(false);
    CWsInspectionResults* none = nullptr;
    // Publishes null and waits without limit for the readers to leave; only then may the texts,
    // slots and buffers go.
    Swap(&none, 0);
    for (CWsInspectionResults& r : m_records) {
        // Detaches the overlay buffer as well, so it must come before the buffer is freed.
        r.SetImageSlot(-1);
        r.m_text.clear();
        if (r.m_transferBuffer)
            FreeImageTransferBuffer(r.m_transferBuffer);
        r.m_transferBuffer = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_current = nullptr;
    m_readers = 0;
    m_consumed = true;
}

bool IsDataServerRunning() {
    return Server().GetRunState() == CThread::RUNNING;
}

CInspectDataServer* GetDataServer() {
    CInspectDataServer& server = Server();
    bool started = false;
    {
        // State and pending flag are tested and set under one lock, so of several simultaneous
        // requests just one starts the thread.
        CGlobalLockGuard lock;
        if (server.GetRunState() != CThread::RUNNING && !server.m_startPending.load()) {
            server.m_startPending.store(true);
            started = true;
        }
    }
    if (started) {
        server.Start(8000, 2);
        // Give the thread the chance to publish its first record before the request reads.
        for (int i = 0; i < 100 && !server.IsInitialised() && server.GetRunState() == CThread::RUNNING; ++i)
            KSSleep(10);
        server.m_startPending.store(false);
    }
    return server.IsInitialised() ? &server : nullptr;
}

int WriteLatestResultsHtml(CZorOStream& out) {
    CInspectDataServer* server = GetDataServer();
    if (!server)
        return -1;
    server->NoteRequest();
    CWsInspectionResults* record = nullptr;
    // No time limit, so the call returns once no swap is pending. The record is null when nothing
    // is published.
    server->Acquire(&record, 0);
    if (record)
        Write(out, record->m_text);
    else
        Write(out, "<div id=\"zorResultsTable\"><h3>Results not available</h3></div>");
    server->Release(&record);
    return 0;
}

int WriteLatestImageBmp(CZorOStream& out, int32_t imageId) {
    CInspectDataServer* server = GetDataServer();
    if (!server)
        return -1;
    server->NoteRequest();
    CWsInspectionResults* record = nullptr;
    server->Acquire(&record, 0);
    // Resolutions 0, 1 and 2 give steps of 1, 2 and 4.
    const int step = 1 << server->ImageResolution.load();
    if (record && record->m_imageSlot >= 0) {
        // An id of -1 accepts whatever image is published. For another id that does not match,
        // nothing is written, not even the content type, and the function still returns 0.
        if (imageId == -1 || imageId == record->m_imageId) {
            Write(out, "CONTENT-TYPE: image/bmp\r\n\r\n");
            WriteImageBmp(out, *record, step, server->Marking.load() != 0 && record->m_transferBuffer);
        }
    } else {
        Write(out, "CONTENT-TYPE: image/bmp\r\n\r\n");
        WriteBlankBmp(out, step);
    }
    server->Release(&record);
    return 0;
}

int ConfigureDataServer(CZorOStream& out, const CNameValueTable& table) {
    CInspectDataServer* server = GetDataServer();
    if (!server)
        return -1;
    server->NoteRequest();
    // Leaves the value alone and answers false when the parameter is absent, empty or not a whole
    // decimal number: "2" is taken, "2x" is not.
    const auto number = [&](const char* name, int32_t* value) {
        const char* text = table.GetValue(name, false);
        if (!text || !*text)
            return false;
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (*end)
            return false;
        *value = static_cast<int32_t>(v);
        return true;
    };
    int32_t v = 0;
    if (number("Marking", &v))
        server->Marking.store(v);
    // Values outside 0 to 2 are ignored. The answer below reports the settings in force, so the
    // client then sees the old one.
    if (number("ImageSelect", &v) && v >= 0 && v <= 2)
        server->ImageSelect.store(v);
    if (number("ImageResolution", &v) && v >= 0 && v <= 2)
        server->ImageResolution.store(v);
    const char* format = table.GetValue("OutputFormat", false);
    // The format changes only the content type; the body is the same for both.
    const bool html = format && std::string(format) == "html";
    Write(out, html ? "CONTENT-TYPE: text/html\r\n\r\n" : "CONTENT-TYPE: text/xml\r\n\r\n");
    Write(out, "<InspectDataServerParams><Marking>" + std::to_string(server->Marking.load()) +
                   "</Marking><ImageSelect>" + std::to_string(server->ImageSelect.load()) +
                   "</ImageSelect><ImageResolution>" + std::to_string(server->ImageResolution.load()) +
                   "</ImageResolution></InspectDataServerParams>");
    return 0;
}
