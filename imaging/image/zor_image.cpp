/*
 * Gives images a name, copies, a stream form and a chunked transfer over a session. In both
 * transfers the header goes first, because its geometry must be in place before plane memory is
 * allocated and filled. Each plane then travels as totalBytes raw bytes, whole in a stream or in
 * chunks over a session. The base class lists no planes and refuses to copy pixels, so derived
 * classes override those hooks while the record handling here stays shared.
 */
#include "imaging/image/zor_image.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"

namespace {

constexpr int kSendTimeoutMs = 10000;
// Room a chunk record leaves for its code, plane, offset and length.
constexpr int kChunkOverhead = 20;

// The order and widths must match WriteHeader. Results are or-ed together, so one failed read
// makes the whole header fail, and the fields land in a separate record that can be checked before
// the image changes.
int ReadHeaderFields(CZorIStream& s, CImageHeader& h) {
    int r = s.ReadShort(&h.x0);
    r |= s.ReadShort(&h.y0);
    r |= s.ReadShort(&h.x1);
    r |= s.ReadShort(&h.y1);
    r |= s.ReadUChar(&h.bytesPerPixel);
    r |= s.ReadUChar(&h.level);
    r |= s.ReadInt(&h.rowBytes);
    r |= s.ReadInt(&h.rows);
    r |= s.ReadBool(&h.bilevel);
    r |= s.ReadUInt(&h.totalBytes);
    r |= s.ReadBool(&h.valid);
    for (double& m : h.means)
        r |= s.ReadDouble(&m);
    return r;
}

} // namespace

bool CImageHeader::Fits() const {
    if (x0 < -1 || y0 < -1)
        return false;
    // Corners are inclusive, so the default window 0..-1 has width 0 and passes as an empty image.
    // The 64-bit arithmetic keeps the products below from overflowing.
    const int64_t width = int64_t(x1) - x0 + 1;
    const int64_t height = int64_t(y1) - y0 + 1;
    if (width < 0 || height < 0 || rows != height || rowBytes < 0)
        return false;
    // Rows may carry padding but may not be too short: 10 pixels of 3 bytes fit a 32-byte row, not
    // a 28-byte one.
    if (rowBytes < width * bytesPerPixel)
        return false;
    // Five rows of 32 bytes need at least 160 bytes in total. The upper limit is compared
    // unsigned, so a huge count cannot pass as a negative one.
    if (totalBytes > uint32_t(kMaxReceivedPlaneBytes) || int64_t(totalBytes) < int64_t(rowBytes) * rows)
        return false;
    if (valid && (rows == 0 || totalBytes == 0))
        return false;
    return true;
}

CZORImage::CZORImage() {
    Reset();
}

void CZORImage::Reset() {
    ResetGeometry();
    m_name.Empty();
    m_named = 0;
    valid = 0;
}

CZORString CZORImage::GetName() const {
    return m_named ? m_name : CZORString();
}

void CZORImage::SetName(const char* name) {
    m_named = 1;
    m_name = name;
}

bool CZORImage::CopyFrom(const CZORImage* source, bool name) {
    if (!source)
        return false;
    if (source == this)
        return true;
    AssignGeometry(*source, name);
    const _POINTPAIR window = source->GetWindow();
    // The window is set before the pixels are copied, since the copy below uses this image's own
    // corners. A failure from here on can leave the image already changed.
    if (!SetWindow(window.first, window.second, source->bytesPerPixel))
        return false;
    const _POINTPAIR own = GetWindow();
    if (!CopyRect(source, own.first, own.second, PLANE_GREY))
        return false;
    SetGreyMean(source->GetGreyMean());
    SetRedMean(source->GetRedMean());
    SetGreenMean(source->GetGreenMean());
    SetBlueMean(source->GetBlueMean());
    CopyNameFrom(*source, true);
    return true;
}

int CZORImage::WriteHeader(CZorOStream& s) const {
    int r = s.WriteShort(x0);
    r |= s.WriteShort(y0);
    r |= s.WriteShort(x1);
    r |= s.WriteShort(y1);
    r |= s.WriteUChar(bytesPerPixel);
    r |= s.WriteUChar(level);
    r |= s.WriteInt(rowBytes);
    r |= s.WriteInt(rows);
    r |= s.WriteBool(bilevel != 0);
    r |= s.WriteUInt(static_cast<uint32_t>(totalBytes));
    r |= s.WriteBool(valid != 0);
    r |= s.WriteDouble(GetGreyMean());
    r |= s.WriteDouble(GetRedMean());
    r |= s.WriteDouble(GetGreenMean());
    r |= s.WriteDouble(GetBlueMean());
    return r != 0 ? -78 : 0;
}

int CZORImage::ReadHeader(CZorIStream& s) {
    CImageHeader h;
    if (ReadHeaderFields(s, h) != 0 || !h.Fits())
        return -78;
    x0 = h.x0;
    y0 = h.y0;
    x1 = h.x1;
    y1 = h.y1;
    bytesPerPixel = h.bytesPerPixel;
    level = h.level;
    rowBytes = h.rowBytes;
    rows = h.rows;
    bilevel = h.bilevel;
    // Fits has capped the size at 64 MiB, so the cast cannot turn negative.
    totalBytes = static_cast<int32_t>(h.totalBytes);
    valid = h.valid;
    SetGreyMean(h.means[0]);
    SetRedMean(h.means[1]);
    SetGreenMean(h.means[2]);
    SetBlueMean(h.means[3]);
    return 0;
}

int CZORImage::Write(CZorOStream& s) {
    if (WriteHeader(s) != 0)
        return -78;
    // An invalid image is written as its header alone. Read stops at the same point, so whatever
    // follows in the stream is still found.
    if (!valid)
        return 0;
    // An override of StreamPlanes may fill in at most these four entries.
    int planes[4];
    const int n = StreamPlanes(planes);
    for (int i = 0; i < n; ++i) {
        const uint8_t* memory = GetPlaneBuffer(planes[i]);
        if (!memory || s.Write(memory, totalBytes) != 0)
            return -78;
    }
    return 0;
}

int CZORImage::Read(CZorIStream& s) {
    if (ReadHeader(s) != 0)
        return -78;
    // Old planes never outlive the geometry they were built for.
    ReleasePlanes();
    if (!valid)
        return 0;
    if (!AllocateImageMemory())
        return -64;
    int planes[4];
    const int n = StreamPlanes(planes);
    for (int i = 0; i < n; ++i) {
        // Planes come in the order Write used, each with its row padding, so both sides must agree
        // on StreamPlanes.
        uint8_t* memory = GetPlaneBuffer(planes[i]);
        if (!memory || s.Read(memory, totalBytes) != 0)
            return -78;
    }
    return 0;
}

bool CZORImage::Duplicate(CZORImage** out) {
    CZORImage* image = nullptr;
    *out = nullptr;
    // The virtual call picks the class of the new image. On success the caller owns it; on failure
    // *out stays null.
    if (!CreateSameKind(&image) || !image)
        return false;
    if (!image->CopyFrom(this, true)) {
        delete image;
        return false;
    }
    *out = image;
    return true;
}

bool CZORImage::CopyRect(const CZORImage*, CPackedPoint, CPackedPoint, int) {
    return false;
}

bool CZORImage::CopyRectScaled(const CZORImage*, CPackedPoint, CPackedPoint) {
    return false;
}

bool CZORImage::CreateSameKind(CZORImage** out) {
    *out = nullptr;
    return false;
}

void CZORImage::FillOutsideRegion(const CRunRegion&, uint8_t) {}

void CZORImage::FillRegion(const CRunRegion&, uint8_t) {}

bool CZORImage::WritePgm(const char*) {
    return false;
}

int CZORImage::StreamPlanes(int*) const {
    return 0;
}

int CZORImage::ChannelPlanes(int*) const {
    return 0;
}

// Derived classes can narrow this range to the types their planes can hold.
bool CZORImage::AcceptsImageType(int32_t type) const {
    return type >= IMAGE_TYPE_BASE && type <= IMAGE_TYPE_CAMERA_COLOR;
}

bool CZORImage::SendToChannel(TMState* session, uint8_t code) {
    if (!session || !session->reply)
        return false;
    CMsgStream* out = session->reply;
    StreamWriteUChar(out, code);
    // The -1 sits where a chunk record has its plane number, which is how the receiver tells the
    // two kinds apart.
    StreamWriteInt(out, -1);
    StreamWriteUChar(out, static_cast<uint8_t>(imageType));
    WriteHeader(*out);
    MsgStreamSendReply(out, session->peer, kSendTimeoutMs);
    int planes[4];
    const int n = ChannelPlanes(planes);
    for (int i = 0; i < n; ++i) {
        if (!SendPlane(session, code, planes[i]))
            return false;
    }
    return true;
}

bool CZORImage::SendPlane(TMState* session, uint8_t code, int plane) {
    const uint8_t* memory = GetPlaneBuffer(plane);
    if (!memory)
        return false;
    CMsgStream* out = session->reply;
    // A stream too small to carry any pixel cannot send the plane at all.
    const int chunk = out->FreeSpace() - kChunkOverhead;
    if (chunk <= 0)
        return false;
    const int32_t total = totalBytes;
    int32_t offset = 0;
    // offset is captured by reference, so each record carries the position reached so far. After
    // the code byte, the fields follow the order in which ReceiveFromChannel reads them.
    auto send = [&](int32_t length) {
        StreamWriteUChar(out, code);
        StreamWriteInt(out, plane);
        StreamWriteInt(out, offset);
        StreamWriteInt(out, length);
        StreamWrite(out, memory + offset, length);
        MsgStreamSendReply(out, session->peer, kSendTimeoutMs);
    };
    // With total 2500 and chunk 1000, the loop sends 1000 bytes at offsets 0 and 1000, and the
    // last 500 go out below. A total of 2000 leaves a full chunk for that final send, and a plane
    // smaller than one chunk skips the loop.
    while (offset < total - chunk) {
        send(chunk);
        offset += chunk;
    }
    if (total - offset > 0)
        send(total - offset);
    return true;
}

// Handles one record per call. A header has to arrive before the chunks, because it allocates the
// planes they are stored in.
bool CZORImage::ReceiveFromChannel(TMState* session) {
    if (!session || !session->request)
        return false;
    CZorIStream& in = *session->request;
    int32_t marker = 0;
    if (in.ReadInt(&marker) != 0)
        return false;
    if (marker == -1) {
        unsigned char type = 0;
        // The type is checked before the header is read, and stored only once the header has
        // passed, so a refused record leaves the image as it was.
        if (in.ReadUChar(&type) != 0 || !AcceptsImageType(type))
            return false;
        if (ReadHeader(in) != 0)
            return false;
        imageType = type;
        // The old planes were sized for the previous geometry, so they go before new ones are
        // allocated.
        ReleasePlanes();
        return AllocateImageMemory();
    }
    // Any other marker is taken as a plane number, and one without a buffer is refused.
    uint8_t* memory = GetPlaneBuffer(marker);
    if (!memory)
        return false;
    int32_t offset = 0;
    int32_t length = 0;
    if (in.ReadInt(&offset) != 0 || in.ReadInt(&length) != 0)
        return false;
    // A chunk must lie inside its plane; anything else is refused before a byte is stored.
    if (offset < 0 || length < 0 || int64_t(offset) + length > totalBytes)
        return false;
    // Each chunk carries its own offset, so chunks may arrive in any order or repeat. Nothing here
    // records when a plane is complete.
    return in.Read(memory + offset, length) == 0;
}
