/*
 * Moves images between the image pool and a client as numbered records. SendImage sends a header,
 * a name and a label record, then the pixels in one of seven encodings, mostly through
 * DataRecords, which cuts a byte stream into messages; CPixelEncoder turns pixels into
 * variable-length codes and CBitSink packs them into bytes. In the other direction
 * ReceiveImageRecord takes a header, data records, an end and a close, in that order, with a
 * DownloadState kept in the session between the messages. That state holds a use of its pool slot
 * until EndDownload runs.
 */
#include "comms/image/image_transfer.h"

#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/ccd_driver.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/image_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int kSendTimeoutMs = 10000;
constexpr int kModeBinary = 2;
constexpr int kDownloadRefused = -8;

// Atomic, so that it can be set while a session on another thread finishes a download.
std::atomic<MemoryImageSetter> g_memoryImageSetter{nullptr};
PROGRAM_LINK("SetMemoryImageSetter", g_memoryImageSetter.load());

// Record 18 messages: pixel bytes go into the current message, which is sent whenever it is
// nearly full and continued in a new record 18 with the id.
class DataRecords {
public:
    // Borrows the stream and the port and allows null stats. Nothing is written yet, so SendImage
    // can still use the same stream for its head records.
    DataRecords(CMsgStream* stream, CPort* port, int32_t id, ImageTransferStats* stats)
        : m_stream(stream), m_port(port), m_id(id), m_stats(stats) {}

    // Starts a record with its code and the image id and discards whatever the stream held. m_data
    // counts what follows this head, which lets Send recognise an empty record.
    void Begin(uint8_t code = IMAGE_RECORD_DATA) {
        MsgStreamReset(m_stream);
        StreamWriteUChar(m_stream, code);
        StreamWriteInt(m_stream, m_id);
        m_open = true;
        m_data = 0;
        // stats has one counter for each code from 16 to 23.
        if (m_stats && code >= 16 && code < 24)
            ++m_stats->records[code - 16];
    }
    // Opens a record when none is open, so after a full one has gone out the next starts with the
    // next byte and no empty record trails the image.
    void Put(uint8_t byte) {
        if (!m_open)
            Begin();
        StreamWriteUChar(m_stream, byte);
        ++m_data;
        // Checked after each byte, so that the next one still finds room.
        if (m_stream->FreeSpace() < 10)
            Send();
    }
    void PutAll(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes)
            Put(b);
    }
    // Sends the open record, if it holds anything beyond its head.
    void Send() {
        if (!m_open)
            return;
        m_open = false;
        // Taken before the send, so the statistics don't depend on what the send leaves in the
        // stream.
        const int length = m_stream->Length();
        if (m_data == 0) {
            MsgStreamReset(m_stream);
            return;
        }
        // A failure is remembered but doesn't stop the sender; SendImage asks Failed() at the end.
        if (MsgStreamSendAsync(m_stream, m_port, kSendTimeoutMs) != 0)
            m_failed = true;
        else if (m_stats)
            m_stats->bytes += uint32_t(length);
        PortFlush(m_port);
    }
    // Values written straight into the stream count as data of the open record.
    void MarkData() { ++m_data; }
    bool Failed() const { return m_failed; }
    void Fail() { m_failed = true; }

private:
    CMsgStream* m_stream;
    CPort* m_port;
    int32_t m_id;
    ImageTransferStats* m_stats;
    bool m_open = false;
    bool m_failed = false;
    int m_data = 0;
};

// Rows of a plane of the draw's image (the overlay for plane 5), or of its slot image when the draw's
// image lacks it.
uint8_t** PlaneRows(CImageDraw* draw, CImage* source, int plane) {
    // Without overlay rows, plane 5 goes through the same search as the others. The last resort is
    // the source's grey plane, so a colour plane asked of a grey image still gives rows.
    if (plane == PLANE_OVERLAY && draw->GetOverlayRows())
        return draw->GetOverlayRows();
    CZORImage* image = draw->GetImage();
    if (image && image->HasPlane(plane))
        return image->GetPlaneRows(plane);
    if (source->HasPlane(plane))
        return source->GetPlaneRows(plane);
    return source->GetPlaneRows(PLANE_GREY);
}

// Visits the window row by row with both bounds included. Columns 0..9 with step 3 give 0, 3, 6
// and 9, which is (9 - 0) / 3 + 1 = 4 pixels. The encoders and the receiver's cursor rely on this
// order.
template <class F> void ForEachPixel(const int16_t w[4], int rowStep, int columnStep, F&& f) {
    for (int y = w[1]; y <= w[3]; y += rowStep)
        for (int x = w[0]; x <= w[2]; x += columnStep)
            f(x, y);
}

bool SendPacket(CPort* port, std::vector<uint8_t>& packet, ImageTransferStats* stats) {
    // Waits until the whole packet fits before writing it. Statistics are counted after a
    // successful write.
    if (PortWaitWriteSpace(port, int(packet.size())) != 0)
        return false;
    if (PortWrite(port, packet.data(), int(packet.size())) != 0)
        return false;
    if (stats) {
        stats->bytes += uint32_t(packet.size());
        ++stats->records[IMAGE_RECORD_DATA - 16];
    }
    return true;
}

// Encoding 0 on a binary session: whole rows framed as record 18 packets straight to the port.
// False when the rows are too wide for a packet (the caller then uses ordinary records).
bool SendRawPackets(CPort* port, int32_t id, uint8_t** rows, const int16_t w[4], int rowStep, int columnStep,
                    ImageTransferStats* stats, bool* failed) {
    const int width = (w[2] - w[0]) / columnStep + 1;
    int rowsPerPacket;
    // At 640 columns and step 1, 2038 / 640 puts 3 rows into a packet. At 100 columns the limit of
    // 8 applies with step 1, while step 2 over the same number of sent pixels packs 2029 / 100 =
    // 20 rows.
    if (columnStep == 1 && width < 2038)
        rowsPerPacket = std::min(8, 2038 / width);
    else if (width < 2029)
        rowsPerPacket = 2029 / width;
    else
        return false;
    PortSetWriteTimeout(port, kSendTimeoutMs);
    std::vector<uint8_t> packet;
    packet.reserve(size_t(rowsPerPacket * width + 9));
    int y = w[1];
    while (y <= w[3]) {
        // Leaves room for the head, which is filled in once the number of pixels is known; the
        // last packet may hold fewer rows.
        packet.assign(8, 0);
        int n = 0;
        for (; n < rowsPerPacket && y <= w[3]; ++n, y += rowStep) {
            const uint8_t* row = rows[y];
            for (int x = w[0]; x <= w[2]; x += columnStep)
                packet.push_back(row[x]);
        }
        const size_t pixels = packet.size() - 8;
        // Counts the record code, the four id bytes, the pixels and the CR, but not the 0xAA or
        // the length itself. Three rows of 640 give 1920 + 6 = 1926, sent as 0x07 0x86.
        const size_t length = pixels + 6;
        packet[0] = 0xAA;
        packet[1] = uint8_t(length >> 8);
        packet[2] = uint8_t(length);
        packet[3] = IMAGE_RECORD_DATA;
        // The id goes out with its highest byte first.
        for (int i = 0; i < 4; ++i)
            packet[4 + i] = uint8_t(uint32_t(id) >> (24 - 8 * i));
        packet.push_back(0x0D);
        if (stats)
            stats->pixels += uint32_t(pixels);
        if (!SendPacket(port, packet, stats)) {
            *failed = true;
            // True even on failure: it tells the caller that this path was taken, so the image
            // isn't sent again as ordinary records.
            return true;
        }
    }
    return true;
}

// Sends 256 entries over as many records as they need. Each record begins with the index of its
// first entry, followed by blue, green and red triples.
void SendPalette(DataRecords& records, CMsgStream* stream, CImageDraw* draw) {
    int index = 0;
    while (index < 256) {
        records.Begin(IMAGE_RECORD_PALETTE);
        StreamWriteUChar(stream, uint8_t(index));
        while (index < 256 && stream->FreeSpace() >= 5) {
            const CPaletteEntry& e = draw->GetPaletteEntry(index);
            StreamWriteUChar(stream, e.blue);
            StreamWriteUChar(stream, e.green);
            StreamWriteUChar(stream, e.red);
            ++index;
        }
        // The triples bypass Put; without this mark Send would take the record for empty and drop
        // it.
        records.MarkData();
        records.Send();
    }
}

// One download, owned by session->imageTransfer. x and y are the cursor, which runs over the
// requested window, while clamped decides what is stored. complete means that the cursor has
// passed the last pixel, finished that the end record was accepted. slot stays -1 if no slot could
// be had.
struct DownloadState {
    int32_t id = -1;
    int16_t requested[4] = {};
    int16_t clamped[4] = {};
    uint8_t format = 0;
    int rowStep = 1;
    int columnStep = 1;
    int x = 0;
    int y = 0;
    int slot = -1;
    bool complete = false;
    bool finished = false;
};

DownloadState* Download(TMState* session) {
    return static_cast<DownloadState*>(session->imageTransfer);
}

// Gives back the use taken by BeginDownload. A slot whose download didn't finish is freed as well;
// a finished one was already released by FinishDownload and stays in the pool. Clearing the
// pointer makes a second call do nothing.
void EndDownload(TMState* session) {
    DownloadState* d = Download(session);
    if (!d)
        return;
    if (d->slot >= 0) {
        ReleaseImageSlotUse(d->slot);
        if (!d->finished)
            FreeImageSlot(d->slot);
    }
    delete d;
    session->imageTransfer = nullptr;
}

// Gives the slot default imaging parameters over the whole sensor and empties its planes.
void PrepareDownloadSlot(int slot, CCcdDriver* driver) {
    CImage* image = GetImageSlot(slot);
    CImagingParams params;
    params.AcquisitionWindow[0] = 0;
    params.AcquisitionWindow[1] = 0;
    // Window bounds are inclusive, so a sensor 640 wide ends at 639.
    params.AcquisitionWindow[2] = int16_t(driver->m_width - 1);
    params.AcquisitionWindow[3] = int16_t(driver->m_height - 1);
    image->SetImagingParams(params);
    image->m_driver = driver;
    image->rowBytes = DriverGetWindowWidth(driver, params.AcquisitionWindow);
    const int16_t* window = params.AcquisitionWindow;
    // The row tables must be set up for the full window before a pixel arrives, since StorePixel
    // addresses the planes by row and column.
    DriverFillRowTable(driver, window, image->GetPlaneRows(PLANE_GREY), image->GetPlaneBuffer(PLANE_GREY));
    if (image->IsColor())
        for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE})
            DriverFillRowTable(driver, window, image->GetPlaneRows(plane), image->GetPlaneBuffer(plane));
    for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE, PLANE_GREY}) {
        if (plane != PLANE_GREY && !image->IsColor())
            continue;
        // Clearing matters because a download may end early or use steps: pixels that are not sent
        // stay 0 instead of showing the slot's former image.
        if (uint8_t* buffer = image->GetPlaneBuffer(plane); buffer && image->totalBytes > 0)
            std::memset(buffer, 0, size_t(image->totalBytes));
    }
    image->SetName("");
    image->valid = 1;
}

// Reads the request, takes a slot and answers its image id. While an unfinished download holds a
// slot, a new header is refused; a finished one, or one that got no slot, is replaced.
int BeginDownload(TMState* session) {
    CZorIStream* in = session->request;
    if (DownloadState* old = Download(session)) {
        if (old->slot >= 0 && !old->finished)
            return kDownloadRefused;
        EndDownload(session);
    }
    // The sender's id is read just to move on; the client must use the id from the reply.
    StreamReadInt(in);
    int16_t w[4];
    for (int16_t& v : w)
        v = StreamReadShort(in);
    const uint8_t format = StreamReadUChar(in);
    // Steps are sent less one, so 0 means every row.
    const int rowStep = StreamReadUChar(in) + 1;
    const int columnStep = StreamReadUChar(in) + 1;
    // Two more bytes belong to the request and are consumed unused.
    StreamReadUChar(in);
    StreamReadUChar(in);
    // A request that ends before its last field is refused: missing fields are not zeros.
    if (static_cast<CZorIStream*>(in)->HasFailed() || static_cast<CZorIStream*>(in)->AtEnd() || w[2] < w[0] ||
        w[3] < w[1] || w[0] < 0 || w[1] < 0)
        return kDownloadRefused;
    auto* d = new (std::nothrow) DownloadState;
    if (!d)
        return kDownloadRefused;
    std::memcpy(d->requested, w, sizeof w);
    std::memcpy(d->clamped, w, sizeof w);
    d->format = format;
    d->rowStep = rowStep;
    d->columnStep = columnStep;
    d->x = w[0];
    d->y = w[1];
    CCcdDriver* driver = GetCurrentCameraDriver();
    // Only the copy is clamped. The cursor must keep following the window the client will send.
    ClampToCameraWindow(driver, d->clamped);
    // Without a driver or a free slot the state is kept with slot -1 and the reply carries id -1.
    // The status is still 0, so the client has to look at the id; its data records would be
    // refused.
    if (driver) {
        d->slot = TakeFreeImageSlot();
        if (d->slot >= 0) {
            AddImageSlotUse(d->slot);
            PrepareDownloadSlot(d->slot, driver);
            d->id = GetImageSlotImageId(d->slot);
        }
    }
    session->imageTransfer = d;
    StreamWriteInt(session->reply, d->id);
    MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, 2000);
    return 0;
}

// Stores one pixel at the cursor and moves on. A pixel outside the clamped window is skipped, but
// the cursor still advances, so the pixels after it land in the right place.
void StorePixel(DownloadState& d, CImage* image, const uint8_t* value) {
    const int x = d.x, y = d.y;
    if (x >= d.clamped[0] && x <= d.clamped[2] && y >= d.clamped[1] && y <= d.clamped[3]) {
        if (d.format == 1) {
            image->GetPlaneRows(PLANE_GREY)[y][x] = value[0];
            // On a colour image a grey value fills the colour planes too, which keeps the four
            // planes consistent.
            if (image->IsColor())
                for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE})
                    image->GetPlaneRows(plane)[y][x] = value[0];
        } else {
            if (image->IsColor())
                for (int k = 0; k < 3; ++k)
                    image->GetPlaneRows(PLANE_RED + k)[y][x] = value[k];
            // Weights of 1/4, 1/2 and 1/4 in whole numbers: 100, 200, 50 give (2 * 550 + 3) >> 3 =
            // 137. Three values of 255 give 2043 >> 3 = 255, so the byte can't overflow.
            image->GetPlaneRows(PLANE_GREY)[y][x] =
                uint8_t((2 * (value[0] + 2 * value[1] + value[2]) + 3) >> 3);
        }
    }
    d.x += d.columnStep;
    // With columns 0..9 and step 3, the cursor goes from 9 to 12, which is past the end, and
    // returns to column 0 of the next stepped row.
    if (d.x > d.requested[2]) {
        d.x = d.requested[0];
        d.y += d.rowStep;
        if (d.y > d.requested[3])
            d.complete = true;
    }
}

// Takes the pixels of one data record. The id must be the one answered by BeginDownload, so
// records of an earlier download are refused.
int ReceivePixels(TMState* session) {
    DownloadState* d = Download(session);
    CMsgStream* in = session->request;
    const int32_t id = StreamReadInt(in);
    if (!d || d->slot < 0 || id != d->id || d->complete || d->finished)
        return kDownloadRefused;
    // The header accepts any format, so an unsupported one is noticed here, at the first data
    // record.
    if (d->format != 1 && d->format != 3)
        return kDownloadRefused;
    CImage* image = GetImageSlot(d->slot);
    const int size = d->format == 1 ? 1 : 3;
    // Values are single bytes on a binary session and two hex digits otherwise; the message's
    // closing CR is no pixel.
    const int unit = size * (in->GetFraming() == kModeBinary ? 1 : 2);
    auto left = [in] {
        const int n = in->Available();
        const bool closed = in->Length() > 0 && in->Message()[in->Length() - 1] == 0x0D;
        return closed ? n - 1 : n;
    };
    uint8_t value[3];
    // Takes whole pixels only: a colour pixel in hex needs 6 characters, and a rest of 4 is
    // dropped, so a sender can't split a pixel between records. Pixels after the last one of the
    // window are ignored.
    while (!d->complete && left() >= unit) {
        for (int k = 0; k < size; ++k)
            value[k] = StreamReadUChar(in);
        // Stops before a partly read value is stored.
        if (static_cast<CZorIStream*>(in)->HasFailed())
            break;
        StorePixel(*d, image, value);
    }
    return 0;
}

// Hands the received image over to the pool. It doesn't ask for complete: pixels that never came
// are 0 from PrepareDownloadSlot. A second end record is refused.
int FinishDownload(TMState* session) {
    DownloadState* d = Download(session);
    if (!d || d->slot < 0 || d->finished)
        return kDownloadRefused;
    CImage* image = GetImageSlot(d->slot);
    SetImageSlotResult(d->slot, ImageResultNotInspected);
    image->m_product = nullptr;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9})
        image->m_timeStamps.stamps[n].Capture();
    // Loaded once, so the test and the call see the same pointer. The setter runs before the slot
    // is released.
    if (MemoryImageSetter setter = g_memoryImageSetter.load())
        setter(d->slot);
    ReleaseImageSlot(d->slot);
    // From here on EndDownload gives back just the use and no longer frees the slot.
    d->finished = true;
    return 0;
}

} // namespace

// ---- Codes ----

void CBitSink::Put(uint32_t bits, int count) {
    // Takes the lowest count bits, highest first, so 0b110 with count 3 appends 1, 1, 0. Bits that
    // don't fill a byte wait in m_acc for the next call.
    for (int i = count - 1; i >= 0; --i) {
        m_acc = (m_acc << 1) | ((bits >> i) & 1u);
        if (++m_count == 8) {
            m_bytes.push_back(uint8_t(m_acc));
            m_acc = 0;
            m_count = 0;
        }
    }
}

std::vector<uint8_t> CBitSink::Finish() {
    // Pads the last byte with zeros at its low end: a rest of 110 becomes 0xC0. The sink is empty
    // afterwards and can be used again.
    if (m_count > 0) {
        m_bytes.push_back(uint8_t(m_acc << (8 - m_count)));
        m_acc = 0;
        m_count = 0;
    }
    std::vector<uint8_t> out;
    out.swap(m_bytes);
    return out;
}

CPixelEncoder::CPixelEncoder(int encoding, int bitDepth) : m_encoding(encoding) {
    // A depth of 5 gives shift 3 and mask 0xF8. The clamp keeps the shift within 0..7.
    m_bits = std::clamp(bitDepth, 1, 8);
    m_shift = 8 - m_bits;
    m_mask = uint8_t(0xFF << m_shift);
}

namespace {
// Values 1 to 7 are sent exactly at any bit depth, with codes of their own; 0 counts as an
// ordinary pixel.
bool IsMarking(uint8_t v) {
    return v >= 1 && v <= 7;
}
} // namespace

// Up to 11 repeats cost one 0 bit each; longer runs take 111 and the run less 12 in 8 bits, always
// 11 bits together. That reaches from 12 to 267 repeats, which is why Add flushes at 267.
void CPixelEncoder::FlushRun(CBitSink& sink) {
    if (m_run == 0)
        return;
    if (m_run <= 11)
        sink.Put(0, m_run);
    else
        sink.Put((0b111u << 8) | uint32_t(m_run - 12), 11);
    m_run = 0;
}

// Must follow the last pixel: encoding 4 holds back repeats until something else comes, and they
// would be lost.
void CPixelEncoder::Flush(CBitSink& sink) {
    if (m_encoding == 4)
        FlushRun(sink);
}

void CPixelEncoder::Add(uint8_t g, CBitSink& sink) {
    const uint32_t top = uint32_t(g >> m_shift);
    switch (m_encoding) {
    // Encoding 1: codes the step from the previous pixel, in units of the kept bit depth. A repeat
    // costs 1 bit, steps of one or two 2 to 5 bits, and anything else the full value after 11110.
    // A new marking takes 11111 and its 3 bits.
    case 1: {
        if (IsMarking(g)) {
            if (g == m_previous)
                sink.Put(0, 1);
            else
                sink.Put((0b11111u << 3) | g, 8);
            m_previous = g;
            return;
        }
        const uint8_t v = g & m_mask;
        // A masked pixel is 0 or at least 8, so a previous value of 1 to 7 was surely a marking. A
        // step from it would mean nothing, so the full value is sent.
        if (IsMarking(m_previous)) {
            sink.Put((0b11110u << m_bits) | top, 5 + m_bits);
        } else {
            // The difference wraps modulo 256: at depth 5, from 0xF8 to 0x00 gives 8 >> 3 = 1 and
            // code 10. A decoder must add with the same wrap.
            const int d = int8_t(uint8_t(v - (m_previous & m_mask))) >> m_shift;
            if (d == 0)
                sink.Put(0, 1);
            else if (d == 1)
                sink.Put(0b10, 2);
            else if (d == -1)
                sink.Put(0b110, 3);
            else if (d == 2)
                sink.Put(0b11100, 5);
            else if (d == -2)
                sink.Put(0b11101, 5);
            else
                sink.Put((0b11110u << m_bits) | top, 5 + m_bits);
        }
        // Keeps the reduced value, which is what the receiver knows; steps measured from the full
        // one would drift.
        m_previous = v;
        return;
    }
    // Encoding 3: lossless differences, ignoring the bit depth. A step of -3 becomes 0101 (4
    // bits), 10 becomes 10 01010 (7 bits), and larger ones send the full byte after 11 (10 bits).
    // Differences wrap modulo 256 here too.
    case 3: {
        const int d = int8_t(uint8_t(g - m_previous));
        if (d >= -4 && d <= 3)
            sink.Put(uint32_t(d) & 0x7, 4);
        else if (d >= -16 && d <= 15)
            sink.Put((0b10u << 5) | (uint32_t(d) & 0x1F), 7);
        else
            sink.Put((0b11u << 8) | g, 10);
        m_previous = g;
        return;
    }
    // Encoding 4: repeats are counted in m_run and written by FlushRun. Each other code flushes
    // the run first, or the pixels would arrive out of order.
    case 4: {
        if (IsMarking(g)) {
            if (g == m_previous) {
                if (++m_run == 267)
                    FlushRun(sink);
            } else {
                FlushRun(sink);
                sink.Put((0b1101u << 3) | g, 7);
            }
            m_previous = g;
            return;
        }
        const uint8_t v = g & m_mask;
        if (IsMarking(m_previous)) {
            FlushRun(sink);
            sink.Put((0b1100u << m_bits) | top, 4 + m_bits);
        } else if (v == m_previous) {
            if (++m_run == 267)
                FlushRun(sink);
        } else {
            FlushRun(sink);
            // At depth 6, from 0x40 to 0x44 is 4 >> 2 = 1 and takes code 100. Steps other than 1
            // and -1 send the full value after 1100.
            const int d = int8_t(uint8_t(v - m_previous)) >> m_shift;
            if (d == 1)
                sink.Put(0b100, 3);
            else if (d == -1)
                sink.Put(0b101, 3);
            else
                sink.Put((0b1100u << m_bits) | top, 4 + m_bits);
        }
        m_previous = v;
        return;
    }
    default:
        return;
    }
}

// Writes value and count pairs, with the count limited to a byte: a run of 600 becomes counts of
// 255, 255 and 90. A count of 0 writes nothing.
void AppendOverlayRun(std::vector<uint8_t>& out, uint8_t value, uint32_t count) {
    while (count > 0) {
        const uint32_t n = std::min<uint32_t>(count, 255);
        out.push_back(value);
        out.push_back(uint8_t(n));
        count -= n;
    }
}

// ---- Sending ----

int SendImage(CMsgStream* stream, CPort* port, CImageDraw* draw, const ImageFormat& format, int16_t value,
              const int16_t* window, ImageTransferStats* stats) {
    // Returns -1 for arguments or an encoding it can't serve, before anything is sent, and -7 when
    // a send fails. The source image must stay held by the caller until the call returns.
    if (!stream || !port || !draw)
        return -1;
    CImage* source = draw->GetSourceImage();
    if (!source)
        return -1;
    const int encoding = format.bytes[0];
    if (encoding > 6)
        return -1;
    if (stats)
        *stats = ImageTransferStats();
    const int16_t image[4] = {source->x0, source->y0, source->x1, source->y1};
    int16_t w[4] = {image[0], image[1], image[2], image[3]};
    if (window)
        std::copy(window, window + 4, w);
    // Clamps first and then orders the corners, so a reversed window works: on an image of 0..639,
    // columns 700..100 become 639..100 and then 100..639. The inner max keeps the upper limit of
    // clamp from falling below the lower one.
    for (int i : {0, 2})
        w[i] = std::clamp(w[i], image[0], std::max(image[0], image[2]));
    for (int i : {1, 3})
        w[i] = std::clamp(w[i], image[1], std::max(image[1], image[3]));
    if (w[0] > w[2])
        std::swap(w[0], w[2]);
    if (w[1] > w[3])
        std::swap(w[1], w[3]);
    const int rowStep = format.bytes[2] + 1;
    const int columnStep = format.bytes[3] + 1;
    const int32_t id = source->m_imageNumber;
    const int plane = draw->GetPlane();
    const bool marked = draw->GetOverlayRows() != nullptr;

    DataRecords records(stream, port, id, stats);
    // Header.
    MsgStreamReset(stream);
    StreamWriteUChar(stream, IMAGE_RECORD_HEADER);
    StreamWriteInt(stream, id);
    // The window after clamping, from which the receiver works out how many pixels to expect.
    for (int16_t v : w)
        StreamWriteShort(stream, v);
    StreamWriteUChar(stream, uint8_t(encoding));
    StreamWriteUShort(stream, uint16_t(plane));
    StreamWriteUShort(stream, 0);
    StreamWriteUChar(stream, format.bytes[2]);
    StreamWriteUChar(stream, format.bytes[3]);
    StreamWriteUChar(stream, 0);
    StreamWriteUChar(stream, 0);
    for (int16_t v : image)
        StreamWriteShort(stream, v);
    StreamWriteUChar(stream, format.bytes[1]);
    StreamWriteUChar(stream, format.bytes[4]);
    StreamWriteUChar(stream, format.bytes[5]);
    StreamWriteUChar(stream, marked ? 1 : 0);
    StreamWriteShort(stream, value);
    CCcdDriver* driver = source->m_driver;
    StreamWriteUShort(stream, driver ? uint16_t(driver->m_width) : 0);
    StreamWriteUShort(stream, driver ? uint16_t(driver->m_height) : 0);
    if (MsgStreamSendAsync(stream, port, kSendTimeoutMs) != 0)
        return -7;
    PortFlush(port);
    // Name and label.
    StreamWriteUChar(stream, IMAGE_RECORD_NAME);
    StreamWriteInt(stream, id);
    const CZORString name = source->GetName();
    char text[40];
    const char* shown = name;
    if (!shown || !*shown) {
        // An image without a name is shown by its number, such as "Image ID42".
        std::snprintf(text, sizeof text, "Image ID%d", int(id));
        shown = text;
    }
    StreamWriteString(stream, shown);
    if (MsgStreamSendAsync(stream, port, kSendTimeoutMs) != 0)
        return -7;
    // The label of the image the pixels come from: a tool's work image (its edges, say) when it set one.
    const CZORImage* shownImage = draw->GetImage();
    const char* label = shownImage ? shownImage->GetLabel() : source->GetLabel();
    StreamWriteUChar(stream, IMAGE_RECORD_LABEL);
    StreamWriteInt(stream, id);
    // An empty label still sends its record, with just the id, so the three head records always
    // come.
    if (label[0])
        StreamWriteString(stream, label);
    if (MsgStreamSendAsync(stream, port, kSendTimeoutMs) != 0)
        return -7;
    // Counted once the three have gone out. Their bytes are not added: bytes covers the records
    // that carry pixels or the palette.
    if (stats) {
        ++stats->records[IMAGE_RECORD_HEADER - 16];
        ++stats->records[IMAGE_RECORD_NAME - 16];
        ++stats->records[IMAGE_RECORD_LABEL - 16];
    }

    switch (encoding) {
    case 0: {
        uint8_t** rows = PlaneRows(draw, source, plane);
        bool failed = false;
        // The raw path needs binary framing and rows that fit a packet. Otherwise the same pixels
        // go through DataRecords.
        if (stream->GetFraming() == kModeBinary &&
            SendRawPackets(port, id, rows, w, rowStep, columnStep, stats, &failed)) {
            if (failed)
                records.Fail();
            break;
        }
        ForEachPixel(w, rowStep, columnStep, [&](int x, int y) { records.Put(rows[y][x]); });
        if (stats)
            stats->pixels += uint32_t(((w[2] - w[0]) / columnStep + 1) * ((w[3] - w[1]) / rowStep + 1));
        records.Send();
        break;
    }
    case 1:
    case 3:
    case 4: {
        uint8_t** rows = PlaneRows(draw, source, plane);
        // Encoding 3 works on whole bytes, so the requested depth is replaced by 8.
        CPixelEncoder encoder(encoding, encoding == 3 ? 8 : format.bytes[1]);
        CBitSink sink;
        ForEachPixel(w, rowStep, columnStep, [&](int x, int y) {
            encoder.Add(rows[y][x], sink);
            if (stats)
                ++stats->pixels;
            // Passes full bytes on early so that the sink doesn't grow with the image. A byte
            // still being filled isn't in Bytes() and survives the clear.
            if (sink.Bytes().size() >= 256) {
                records.PutAll(sink.Bytes());
                sink.Bytes().clear();
            }
        });
        // The order matters: the encoder's pending run goes into the sink, the sink's last bits
        // into the record, and then the record goes out.
        encoder.Flush(sink);
        records.PutAll(sink.Finish());
        records.Send();
        break;
    }
    case 2: {
        uint8_t** rows = PlaneRows(draw, source, plane);
        // Keeps the low bits: a format byte of 5 leaves 3, so 0xAD is sent as 101. At least one
        // bit is left.
        const int bits = 8 - std::min<int>(format.bytes[1], 7);
        CBitSink sink;
        ForEachPixel(w, rowStep, columnStep, [&](int x, int y) {
            sink.Put(rows[y][x] & ((1u << bits) - 1), bits);
            if (stats)
                ++stats->pixels;
            if (sink.Bytes().size() >= 256) {
                records.PutAll(sink.Bytes());
                sink.Bytes().clear();
            }
        });
        records.PutAll(sink.Finish());
        records.Send();
        break;
    }
    case 5: {
        SendPalette(records, stream, draw);
        uint8_t** overlay = draw->GetOverlayRows();
        std::vector<uint8_t> pairs;
        // -1 equals no byte value, so the first pixel starts a run. Runs go on across row ends.
        int current = -1;
        uint32_t count = 0;
        ForEachPixel(w, rowStep, columnStep, [&](int x, int y) {
            // Pixels without overlay data count as 0, so the runs still cover the whole window.
            const uint8_t v = overlay && y < draw->GetOverlayRowCount() ? overlay[y][x] : 0;
            if (stats)
                ++stats->pixels;
            if (v == current) {
                ++count;
                return;
            }
            if (current >= 0)
                AppendOverlayRun(pairs, uint8_t(current), count);
            current = v;
            count = 1;
        });
        // The last run has no differing pixel after it to end it.
        if (current >= 0)
            AppendOverlayRun(pairs, uint8_t(current), count);
        records.PutAll(pairs);
        records.Send();
        break;
    }
    case 6:
        for (int p : {PLANE_BLUE, PLANE_GREEN, PLANE_RED}) {
            uint8_t** rows = source->HasPlane(p) ? source->GetPlaneRows(p) : source->GetPlaneRows(PLANE_GREY);
            ForEachPixel(w, rowStep, columnStep, [&](int x, int y) { records.Put(rows[y][x]); });
            if (stats)
                stats->pixels += uint32_t(((w[2] - w[0]) / columnStep + 1) * ((w[3] - w[1]) / rowStep + 1));
            // Closing the record after each plane keeps two planes from sharing one.
            records.Send();
        }
        break;
    default:
        return -1;
    }
    return records.Failed() ? -7 : 0;
}

// ---- Download ----

int ReceiveImageRecord(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kDownloadRefused;
    // The first byte of the record picks the step. A close without an end before it drops the
    // image and frees its slot; after an end it just gives back the use.
    switch (StreamReadUChar(session->request)) {
    case IMAGE_RECORD_HEADER:
        return BeginDownload(session);
    case IMAGE_RECORD_DATA:
        return ReceivePixels(session);
    case IMAGE_RECORD_END:
        return FinishDownload(session);
    case IMAGE_RECORD_CLOSE:
        EndDownload(session);
        return 0;
    default:
        return kDownloadRefused;
    }
}

// For a session that ends without a close record; null and a session without a download are
// accepted.
void EndImageDownload(TMState* session) {
    if (session)
        EndDownload(session);
}

// Null turns the call in FinishDownload off.
void SetMemoryImageSetter(MemoryImageSetter setter) {
    g_memoryImageSetter = setter;
}
