// The result records of a background terminal: what a cycle sends (the full record set while
// results are on, the system records while they are off) and what follows a render.
#include "comms/background/background_context.h"
#include "comms/background/background_terminal.h"
#include "comms/coupler/enet_io.h"
#include "comms/eip/ethernet_ip.h"
#include "comms/modbus/modbus_master.h"
#include "comms/productfile_sections.h"
#include "comms/register/register_list.h"
#include "comms/register/register_list_manager.h"
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_tables.h"
#include "comms/services/service_callback.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/flash/flash_store.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/image/image.h"

#include "imaging/image/image_services.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"
#include <atomic>

#include <algorithm>
#include <vector>

namespace {

// Records are built one at a time in the session's single reply stream: Begin resets it and writes
// lead byte 48 and the record code, and Send passes it to the port with a 5000 ms timeout.
// SendAllResults puts a cycle between controls 2 and 3 and walks the products; SendSystemRecords
// sends the product-independent records without those controls. Outputs and verdict of the
// terminal's image product are left out of the cycle and come from SendRenderRecords, which reads
// output buffer 1 after the re-run. Subscription lists and counters gate the records, except 22,
// which goes with both sets.
constexpr int kRecordTimeoutMs = 5000;
constexpr uint8_t kResultLead = 48;
constexpr int kMaxIoEvents = 200;

CPort* Port(const CBackgroundTerminal& t) {
    return t.session->peer ? t.session->peer : t.session->port;
}

// The stream returned is the shared reply, so a record must be sent before the next Begin, which
// wipes it.
CMsgStream* Begin(CBackgroundTerminal& t, uint8_t code) {
    CMsgStream* out = t.session->reply;
    MsgStreamReset(out);
    StreamWriteUChar(out, kResultLead);
    StreamWriteUChar(out, code);
    return out;
}

int Send(CBackgroundTerminal& t, int timeoutMs = kRecordTimeoutMs) {
    return MsgStreamSendAsync(t.session->reply, Port(t), timeoutMs);
}

int16_t Handle(const CProduct* p) {
    return p ? int16_t(GetProductHandle(p)) : int16_t(-1);
}

// Results -1 and -2 keep their two's complement bytes, 255 and 254; any other value is sent as 16.
uint8_t VerdictByte(int8_t result) {
    return result == -1 ? 255 : result == -2 ? 254 : 16;
}

bool AnyMatch(const std::vector<BgSubscription>& list, int16_t product, int16_t id) {
    return std::any_of(list.begin(), list.end(), [&](const BgSubscription& e) { return ListMatches(e, product, id); });
}

// Sends one record per matching entry, so a product matched by two entries is reported twice. The
// per-sensor records use AnyMatch instead and go out once.
void ProductCounts(CBackgroundTerminal& t, CProduct* p) {
    const int16_t h = Handle(p);
    for (const BgSubscription& e : t.lists[BG_LIST_0]) {
        if (!ListMatches(e, h, -1))
            continue;
        uint32_t pass, fail;
        {
            // Both counts are read under one lock so that they belong together, and the lock is
            // gone before the record is sent.
            CGlobalLockGuard lock;
            pass = p->m_passCount;
            fail = p->m_failCount;
        }
        CMsgStream* out = Begin(t, 0);
        StreamWriteShort(out, h);
        StreamWriteUInt(out, fail);
        StreamWriteUInt(out, pass);
        Send(t);
    }
}

// Inside the callback a return skips to the next sensor; it does not end the walk.
template <class F> void ForEachSensor(CProduct* p, F&& f) {
    for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s))
        f(s);
}

void SensorCounts(CBackgroundTerminal& t, CProduct* p) {
    const int16_t h = Handle(p);
    ForEachSensor(p, [&](CSensor* s) {
        if (!AnyMatch(t.lists[BG_LIST_1], h, int16_t(s->m_id)))
            return;
        int32_t counts[2];
        {
            CGlobalLockGuard lock;
            s->GetPassFailCounts(counts);
        }
        CMsgStream* out = Begin(t, 1);
        StreamWriteShort(out, h);
        StreamWriteShort(out, int16_t(s->m_id));
        // The second count goes out before the first, the same fail-then-pass order as in record
        // 0.
        StreamWriteUInt(out, uint32_t(counts[1]));
        StreamWriteUInt(out, uint32_t(counts[0]));
        Send(t);
    });
}

// Buffer 0 holds the live outputs and buffer 1 those of the re-run. The caller must hold the
// matching product lock, or the outputs could change between two records.
void SensorOutputs(CBackgroundTerminal& t, CProduct* p, int buffer) {
    const int16_t h = Handle(p);
    ForEachSensor(p, [&](CSensor* s) {
        if (!AnyMatch(t.lists[BG_LIST_2], h, int16_t(s->m_id)))
            return;
        if (s->SendOutputCount(buffer, t.session) != 0)
            return;
        // The fill index is the last filled position, not a count. With index 5 and 3 outputs,
        // last is 2 and outputs 0 to 2 are sent; with no outputs it is -1 at most and the loop
        // does not run.
        const int last = std::min(s->m_fillIndex[buffer], s->GetOutputCount(buffer) - 1);
        for (int n = 0; n <= last; ++n) {
            CSensorOutput* o = s->GetOutput(buffer, n);
            if (!o)
                continue;
            CMsgStream* out = Begin(t, 2);
            StreamWriteShort(out, h);
            StreamWriteShort(out, int16_t(s->m_id));
            StreamWriteInt(out, n);
            o->Save(*out);
            Send(t);
            // Record 21 carries the shapes. It is left out when the sensor has a second region
            // that this output lacks; a sensor without a second region gets it for each output.
            if (s->HasSecondRegion() && !o->m_secondRegionPresent)
                continue;
            out = Begin(t, 21);
            StreamWriteShort(out, h);
            StreamWriteShort(out, int16_t(s->m_id));
            StreamWriteInt(out, n);
            o->SaveShapes(*out);
            Send(t);
        }
    });
}

void ProductVerdict(CBackgroundTerminal& t, CProduct* p, uint8_t verdict) {
    if (!AnyMatch(t.lists[BG_LIST_6], Handle(p), -1))
        return;
    CMsgStream* out = Begin(t, 6);
    StreamWriteShort(out, Handle(p));
    StreamWriteUChar(out, verdict);
    Send(t);
}

void SensorResults(CBackgroundTerminal& t, CProduct* p, int buffer) {
    const int16_t h = Handle(p);
    ForEachSensor(p, [&](CSensor* s) {
        if (AnyMatch(t.lists[BG_LIST_7], h, int16_t(s->m_id)))
            s->SendOutputResults(buffer, t.session);
    });
}

// The subscription is per product, so one match reports the timing of every sensor in it.
void SensorTiming(CBackgroundTerminal& t, CProduct* p) {
    const int16_t h = Handle(p);
    if (!AnyMatch(t.lists[BG_LIST_14], h, -1))
        return;
    ForEachSensor(p, [&](CSensor* s) {
        CMsgStream* out = Begin(t, 14);
        StreamWriteShort(out, h);
        StreamWriteShort(out, int16_t(s->m_id));
        s->WriteTimingStats(*out);
        Send(t);
    });
}

void Statistics(CBackgroundTerminal& t) {
    if (t.counters[4] <= 0)
        return;
    const InspectionStatistics s = GetInspectionStatistics();
    CMsgStream* out = Begin(t, 4);
    // Two of the values are divided by 100 and rounded to the nearest whole: 1249 becomes 12 and
    // 1250 becomes 13.
    for (uint32_t v : {s.t, s.m, s.c, s.f, s.q, s.i, (s.n + 50) / 100, s.x, s.a, (s.b + 50) / 100})
        StreamWriteUInt(out, v);
    Send(t);
}

void SystemStatus(CBackgroundTerminal& t) {
    if (t.counters[5] <= 0)
        return;
    CMsgStream* out = Begin(t, 5);
    // The switches are sent as the characters '+' and '-', and the third is a fixed '+'. The order
    // and width of the fields are the record's format, so the constant bytes have to stay in
    // place.
    StreamPutByte(out, IsInspectionEnabled() ? '+' : '-');
    StreamPutByte(out, GetTriggerMode() != 0 ? '+' : '-');
    StreamPutByte(out, '+');
    StreamWriteInt(out, GetTriggerPeriod());
    StreamWriteUChar(out, 0);
    StreamWriteInt(out, GetFlashFreeSpace());
    StreamWriteInt(out, KSGetTicks());
    StreamWriteUChar(out, 0);
    CCcdDriver* driver = GetCurrentCameraDriver();
    StreamWriteShort(out, driver ? driver->m_driverId : int16_t(-1));
    CProduct* product = GetInspectionProduct();
    StreamWriteShort(out, Handle(product));
    // The inspection product comes with a reference, which is given back as soon as its handle is
    // written.
    if (product)
        ReleaseProductRef(product);
    StreamWriteUInt(out, IsEtherNetIpEnabled() ? 1 : 0);
    Send(t);
}

// Sends the events logged since the last call. The log comes newest first, with the last event
// already sent at its end if it is still there. If sequence 40 was sent last and the log returns
// 43, 42, 41, 40, the 40 is dropped and 41, 42, 43 go out, oldest first.
void IoEvents(CBackgroundTerminal& t) {
    if (t.counters[8] <= 0)
        return;
    std::vector<IoLogRecord> log(kMaxIoEvents);
    int32_t copied = 0;
    const bool found = FindIoLogRecord(t.lastIoSequence, kMaxIoEvents, log.data(), &copied);
    // Before anything has been sent, lastIoSequence is just its initial 0, so a match on it must
    // not cost an event.
    int n = found && t.ioSent ? copied - 1 : copied;
    std::vector<IoLogRecord> fresh;
    for (int i = n - 1; i >= 0; --i)
        if (log[size_t(i)].sequence != 0 || log[size_t(i)].timeUs != 0)
            fresh.push_back(log[size_t(i)]);
    // Once events have been sent, not finding the last one means that the log has moved past it,
    // and the client is told of the gap. On the first call there is nothing to have lost.
    SendIoEventRecords(t.session->reply, Port(t), fresh.data(), int(fresh.size()), found || !t.ioSent);
    if (!fresh.empty()) {
        t.lastIoSequence = fresh.back().sequence;
        t.ioSent = true;
    }
}

void IoStates(CBackgroundTerminal& t) {
    if (t.counters[9] <= 0)
        return;
    CMsgStream* out = Begin(t, 9);
    for (uint32_t v : {GetInputPolarity(), GetInputLineStates(), GetOutputPolarity(), GetOutputLineStates(),
                       GetPhysicalOutputs(), GetOutputForceMask(), GetForcedOutputValues()})
        StreamWriteUInt(out, v);
    StreamWriteUInt64(out, GetDigitalInputFlags());
    StreamWriteUInt64(out, GetOutputFunctionState());
    uint64_t outputs = 0, mask = 0, values = 0;
    GetEnetIoStatus(&outputs, &mask, &values);
    StreamWriteUChar(out, GetEnetIoState());
    for (uint64_t v : {GetEnetIoInputBits(), outputs, mask, values})
        StreamWriteUInt64(out, v);
    Send(t);
}

// Atomic because the writer is registered from outside the session; BackgroundScripts loads it
// once, so the pointer it tests is the one it calls.
std::atomic<BackgroundScriptStatusWriter> g_scriptStatusWriter{nullptr};
PROGRAM_LINK("SetBackgroundScriptStatusWriter", g_scriptStatusWriter.load());

// Lets the writer fill record 12 without knowing the terminal: Begin opens a record with type byte
// 2, End sends it. Calls must come in pairs, as the next Begin resets the stream. The leading ::
// is needed because the member Begin hides the function of that name.
class ScriptStatusTarget final : public CBgScriptStatusTarget {
public:
    explicit ScriptStatusTarget(CBackgroundTerminal& t) : m_t(t) {}
    CZorOStream* Begin() override {
        CMsgStream* out = ::Begin(m_t, 12);
        StreamWriteUChar(out, 2);
        return out;
    }
    void End() override { Send(m_t); }

private:
    CBackgroundTerminal& m_t;
};

// An opening record, one per background script, a closing record.
void BackgroundScripts(CBackgroundTerminal& t) {
    // Type byte 0 opens the group, 2 marks a script and 1 closes it. Opening and closing are sent
    // even without a writer, so the client sees an empty group.
    if (t.counters[12] <= 0)
        return;
    StreamWriteUChar(Begin(t, 12), 0);
    Send(t);
    if (BackgroundScriptStatusWriter writer = g_scriptStatusWriter.load()) {
        ScriptStatusTarget target(t);
        writer(target);
    }
    StreamWriteUChar(Begin(t, 12), 1);
    Send(t);
}

struct ReporterWalk {
    CBackgroundTerminal* t;
    std::vector<std::vector<uint8_t>>* forms;
};

// The forms are taken under the reporter list's lock and sent after it, so that a slow client
// never holds the lock the services take.
void WriteReporter(CServiceCallback* reporter, void* context) {
    auto* walk = static_cast<ReporterWalk*>(context);
    // The reply stream serves as scratch space here: the finished bytes are copied into forms and
    // the stream is reset, with nothing sent yet.
    CMsgStream* out = Begin(*walk->t, 13);
    reporter->WriteStatus(out);
    walk->forms->emplace_back(out->Message(), out->Message() + out->Length());
    MsgStreamReset(out);
}

void ServiceStatus(CBackgroundTerminal& t) {
    if (t.counters[13] <= 0)
        return;
    std::vector<std::vector<uint8_t>> forms;
    ReporterWalk walk{&t, &forms};
    ForEachServiceCallback(WriteReporter, &walk);
    CMsgStream* out = t.session->reply;
    // The saved bytes already hold the lead byte and the code, so they are written back as they
    // are, without Begin.
    for (const auto& form : forms) {
        MsgStreamReset(out);
        out->Write(form.data(), int(form.size()));
        Send(t);
    }
}

// A negative product means the global lists. Otherwise the product is looked up by handle, and the
// reference from that lookup is held until its list has been dumped. An entry whose product or
// list no longer exists is skipped.
void RegisterLists(CBackgroundTerminal& t) {
    for (const BgSubscription& e : t.lists[BG_LIST_15]) {
        CRegisterListManager* manager = nullptr;
        CProduct* product = nullptr;
        if (e.product < 0) {
            manager = &GlobalRegisterLists();
        } else {
            product = FindProductByHandle(e.product);
            if (!product)
                continue;
            manager = GetProductRegisterLists(product);
        }
        if (CRegisterList* list = manager ? manager->List(e.id) : nullptr) {
            MsgStreamReset(t.session->reply);
            list->SendDump(t.session->reply, Port(t));
        }
        if (product)
            ReleaseProductRef(product);
    }
}

// The total is a quick way out; the counter of each space then decides, and the start and count
// stored with the subscription limit the dump.
void SpaceDumps(CBackgroundTerminal& t) {
    if (t.spaceTotal <= 0)
        return;
    CMsgStream* out = t.session->reply;
    if (t.spaceCounters[LIST_ZOR] > 0) {
        MsgStreamReset(out);
        SendZorRegisterDump(out, Port(t), t.spaceStart[LIST_ZOR], t.spaceCount[LIST_ZOR]);
    }
    if (t.spaceCounters[LIST_MODBUS] > 0) {
        MsgStreamReset(out);
        SendModbusRegisterDump(out, Port(t), t.spaceStart[LIST_MODBUS], t.spaceCount[LIST_MODBUS]);
    }
}

void ModbusMasterStatus(CBackgroundTerminal& t) {
    if (t.counters[19] <= 0)
        return;
    WriteModbusMasterStatus(*Begin(t, 19));
    Send(t);
}

void CalibrationChecks(CBackgroundTerminal& t) {
    if (t.counters[20] <= 0)
        return;
    CMsgStream* out = Begin(t, 20);
    CTransformList& list = GetTransformList();
    // Held from the count to the last entry, so the number written first matches the entries that
    // follow. The guard lasts until the function ends.
    CGlobalLockGuard lock;
    const int n = list.GetCount();
    StreamWriteInt(out, n);
    for (int i = 0; i < n; ++i) {
        const CTransform* tr = list.GetAt(i);
        StreamWriteShort(out, tr ? tr->id : int16_t(-1));
        // A stored check value is used if it is not 0, otherwise it is computed now. A missing
        // transform keeps its place with id -1 and 0.0.
        StreamWriteDouble(out, !tr ? 0.0 : tr->checkValue != 0 ? tr->checkValue : tr->ComputeChecksum());
    }
    Send(t);
}

std::atomic<LearnCounterReader> g_learnCounterReader{nullptr};

// Writes pairs of item number and count, ended by item -1. Without a registered reader the counts
// are 0, and the record has the same shape.
void LearnCounters(CBackgroundTerminal& t) {
    // Item 2 counts the omni-font changes of the text reader, item 3 the fixed-font changes; the
    // identification tools (items 0 and 1) are not on this camera.
    const LearnCounterReader reader = g_learnCounterReader.load();
    CMsgStream* out = Begin(t, 22);
    for (int8_t k : {0, 1, 2, 3}) {
        StreamWriteChar(out, k);
        StreamWriteUInt(out, reader ? reader(k) : 0);
    }
    StreamWriteChar(out, -1);
    Send(t);
}

} // namespace

void SetBackgroundScriptStatusWriter(BackgroundScriptStatusWriter writer) {
    g_scriptStatusWriter.store(writer);
}

void SetLearnCounterReader(LearnCounterReader reader) {
    g_learnCounterReader.store(reader);
}

// -1 is a wildcard for product and id in the entry, and for the id asked about too. Entry product
// 3, id -1 matches any sensor of product 3; asking with id -1 matches that product whatever id the
// entry names.
bool ListMatches(const BgSubscription& e, int16_t product, int16_t id) {
    return (e.product == -1 || e.product == product) && (e.id == -1 || id == -1 || e.id == id);
}

// Control records begin directly with their code, without lead byte 48, which sets them apart from
// the result records. They use the same reply stream, so an unsent record in it would be lost.
void SendControl(CBackgroundTerminal& t, uint8_t code) {
    CMsgStream* out = t.session->reply;
    MsgStreamReset(out);
    StreamWriteUChar(out, code);
    Send(t);
}

void SendControlInt(CBackgroundTerminal& t, uint8_t code, int32_t value) {
    CMsgStream* out = t.session->reply;
    MsgStreamReset(out);
    StreamWriteUChar(out, code);
    StreamWriteInt(out, value);
    Send(t);
}

void SendControlByte(CBackgroundTerminal& t, uint8_t code, int8_t value) {
    CMsgStream* out = t.session->reply;
    MsgStreamReset(out);
    StreamWriteUChar(out, code);
    StreamWriteChar(out, value);
    Send(t);
}

// Codes 10, 11 and 17 are not looked at, since their records follow a render and not a cycle. A
// terminal subscribed to those alone gets no cycle records from SendAllResults, not even the two
// controls.
bool HasCycleSubscriptions(const CBackgroundTerminal& t) {
    for (int list : {BG_LIST_0, BG_LIST_1, BG_LIST_2, BG_LIST_6, BG_LIST_7, BG_LIST_14, BG_LIST_15})
        if (!t.lists[list].empty())
            return true;
    for (int code : {4, 5, 8, 9, 12, 13, 19, 20})
        if (t.counters[code] > 0)
            return true;
    return t.spaceTotal > 0;
}

void SendAllResults(CBackgroundTerminal& t) {
    if (!HasCycleSubscriptions(t))
        return;
    SendControl(t, 2);
    for (CProduct* p = FirstProduct(); p; p = NextProduct(p, true)) {
        ProductCounts(t, p);
        SensorCounts(t, p);
        // The image product's outputs, verdict and results come with its render instead, so that
        // they fit the image the client sees. Its counts and timing are still sent here.
        if (Handle(p) != t.imageProduct) {
            // The live outputs are rewritten by the inspection, which holds the product's first
            // busy flag while it runs: the records show one inspection's outputs whole.
            LockProduct(p, 0);
            SensorOutputs(t, p, 0);
            uint32_t stats[3];
            GetProductStats(p, stats);
            // The verdict is the low byte of the third value, read as signed so that 255 becomes
            // -1 again.
            ProductVerdict(t, p, VerdictByte(int8_t(stats[2] & 0xFF)));
            SensorResults(t, p, 0);
            UnlockProduct(p, 0);
        }
        SensorTiming(t, p);
    }
    Statistics(t);
    SystemStatus(t);
    IoEvents(t);
    IoStates(t);
    BackgroundScripts(t);
    ServiceStatus(t);
    RegisterLists(t);
    SpaceDumps(t);
    ModbusMasterStatus(t);
    CalibrationChecks(t);
    LearnCounters(t);
    SendControl(t, 3);
}

// Repeats the later part of SendAllResults in the same order; a system record added to one usually
// belongs in the other.
void SendSystemRecords(CBackgroundTerminal& t) {
    SystemStatus(t);
    IoEvents(t);
    IoStates(t);
    BackgroundScripts(t);
    ServiceStatus(t);
    RegisterLists(t);
    SpaceDumps(t);
    ModbusMasterStatus(t);
    CalibrationChecks(t);
    LearnCounters(t);
}

// Called from RenderImage while the product is locked and before buffer 1 is reset. It finds the
// image through the transfer slot, which ShowImage has set by then, and sends nothing if there is
// none. The first record, code 0 with the image number, tick and product, tells the client which
// image the following records describe.
void SendRenderRecords(CBackgroundTerminal& t, CProduct* p) {
    CImage* image = GetImageSlot(t.transfer.slot);
    if (!image)
        return;
    CMsgStream* out = t.session->reply;
    MsgStreamReset(out);
    StreamWriteUChar(out, 0);
    StreamWriteInt(out, image->m_imageNumber);
    StreamWriteUInt(out, image->m_timeStamps.stamps[1].tick);
    StreamWriteShort(out, Handle(image->m_product));
    Send(t);
    if (p) {
        SensorOutputs(t, p, 1);
        const int16_t h = Handle(p);
        // Entries are handled one by one, not with AnyMatch, because each has its own data kind
        // and a sensor may be wanted in several.
        for (const BgSubscription& e : t.lists[BG_LIST_MARKING]) {
            if (e.product != -1 && e.product != h)
                continue;
            ForEachSensor(p, [&](CSensor* s) {
                if (e.id == -1 || e.id == int16_t(s->m_id))
                    s->SendOutputsData(&t.draw, e.kind, t.session, Port(t));
            });
        }
        ProductVerdict(t, p, VerdictByte(t.displayVerdict));
        SensorResults(t, p, 1);
    }
    // The values are those RenderImage stored in the terminal's imaging copy.
    if (t.counters[10] > 0) {
        out = Begin(t, 10);
        const CImageStatistics& s = t.imaging.statistics;
        for (int32_t v : {s.greyRange, s.median, s.focus, s.spare})
            StreamWriteUInt(out, uint32_t(v));
        Send(t);
    }
    if (t.counters[17] > 0) {
        out = Begin(t, 17);
        // Taken from the image and not from p: with a fixed product, the image may have been
        // acquired for another one.
        StreamWriteShort(out, Handle(image->m_product));
        StreamWriteUInt(out, image->m_params.ExposureTime);
        StreamWriteUInt(out, image->m_params.Gain);
        Send(t);
        // Record 18 follows 17: its own subscription counter is kept but nothing reads it.
        out = Begin(t, 18);
        StreamWriteShort(out, Handle(image->m_product));
        image->m_timeStamps.Write(*out);
        Send(t);
    }
    if (t.counters[11] > 0 && p)
        if (CTrellNodeManager* tables = GetProductResultTables(p))
            tables->SendAll(image->m_imageNumber, 4, out, Port(t));
}

// Puts the events between controls 4 and 5 and returns the number of records sent between them.
// With no events the two controls still go out and the result is 0.
int SendIoEventRecords(CMsgStream* stream, CPort* port, const IoLogRecord* events, int count, bool nothingLost) {
    MsgStreamReset(stream);
    StreamWriteUChar(stream, 4);
    MsgStreamSendAsync(stream, port, kRecordTimeoutMs);
    int records = 0;
    int i = 0;
    while (i < count) {
        MsgStreamReset(stream);
        StreamWriteUChar(stream, kResultLead);
        StreamWriteUChar(stream, 8);
        // An event takes 8 + 2 + 2 = 12 bytes, and 10 are kept back for the count, the flag and
        // some room. With 250 bytes free a record holds 20 events, so 45 events go as 20, 20 and
        // 5. The minimum of 1 keeps the loop moving on a small stream.
        const int fit = std::max(1, (stream->FreeSpace() - 10) / 12);
        const int n = std::min(fit, count - i);
        StreamWriteUShort(stream, uint16_t(n));
        // A gap can lie only before the first event, so the first record carries the caller's flag
        // and later ones say 1.
        StreamWriteUChar(stream, records == 0 ? (nothingLost ? 1 : 0) : 1);
        for (int k = 0; k < n; ++k, ++i) {
            StreamWriteUInt64(stream, events[i].timeUs);
            StreamWriteUShort(stream, uint16_t(events[i].inputs));
            StreamWriteUShort(stream, uint16_t(events[i].outputs));
        }
        MsgStreamSendAsync(stream, port, kRecordTimeoutMs);
        ++records;
    }
    MsgStreamReset(stream);
    StreamWriteUChar(stream, 5);
    MsgStreamSendAsync(stream, port, kRecordTimeoutMs);
    return records;
}
