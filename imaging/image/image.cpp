/*
 * Gives each camera image its planes from one shared memory pool and answers queries for the
 * settings it was taken with. Setup releases the old planes, asks the driver for buffer and sensor
 * size, and then cuts one grey plane, or a grey and three colour planes, from the pool. Allocation
 * only moves the pool's free pointer forward, and releasing an image does not move it back, so the
 * pool has to be reset before the slots are set up again. Result lookups read the imaging
 * parameters stored by SetImagingParams.
 */
#include "imaging/image/image.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/image_services.h"

#include <cstring>
#include <new>

namespace {

constexpr uintptr_t kPlaneAlign = 64;

// Moves a pointer up to the next 64-byte boundary. An address ending 10 bytes past one moves 54
// bytes; the outer remainder keeps an aligned address where it is instead of adding 64.
uint8_t* AlignUp(uint8_t* p) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return p + ((kPlaneAlign - v % kPlaneAlign) % kPlaneAlign);
}

// The acquisition window is listed once as a whole, with second id -1, and once for each of its
// four coordinates. FindImageResult needs both ids to match, so the plain results are found only
// with second id -1.
const CResultDesc kImageResults[kImageResultCount] = {
    {"Name", "LZOR/String;", 0, -1, -1},       {"ImageID", "I", 1, -1, -1},
    {"ExposureTime", "I", 100, -1, -1},        {"AntibloomingEnabled", "Z", 101, -1, -1},
    {"IlluminationEnabled", "Z", 103, -1, -1}, {"IlluminationLevel", "I", 104, -1, -1},
    {"ActiveStrobes", "I", 105, -1, -1},       {"Gain", "S", 106, -1, -1},
    {"DigitizingRate", "S", 107, -1, -1},      {"AcquisitionWindow", "LZOR/Window;", 108, -1, -1},
    {"AcquisitionWindow.X0", "S", 108, 0, 0},  {"AcquisitionWindow.Y0", "S", 108, 1, 2},
    {"AcquisitionWindow.X1", "S", 108, 2, 4},  {"AcquisitionWindow.Y1", "S", 108, 3, 6},
};

} // namespace

CImageMemoryPool& GetImageMemoryPool() {
    static CImageMemoryPool pool;
    return pool;
}

void CImageTimeStamp::Capture() {
    // Cutting the millisecond tick to 32 bits makes it wrap after about 49.7 days.
    tick = static_cast<uint32_t>(KSGetTicks());
    clock = KSGetMicroTicks();
    encoder = ReadEncoderCount();
}

int CImageTimeStampSet::Write(CZorOStream& s) const {
    // Return codes are OR-ed, so one failure makes the result nonzero while the remaining stamps
    // are still attempted.
    int r = 0;
    for (const CImageTimeStamp& t : stamps) {
        r |= s.WriteUInt64(t.clock);
        r |= s.WriteUInt(t.tick);
        r |= s.WriteUInt(t.encoder);
    }
    r |= s.WriteUInt64(times[0]);
    r |= s.WriteUInt64(times[1]);
    return r;
}

const CResultDesc* GetImageResultTable() {
    return kImageResults;
}

const CResultDesc* FindImageResult(int resultId, int secondId) {
    for (const CResultDesc& d : kImageResults) {
        if (d.resultId == resultId && d.secondId == secondId)
            return &d;
    }
    return nullptr;
}

CImage::CImage() {
    imageType = IMAGE_TYPE_CAMERA_GREY;
}

CImage::~CImage() {
    ReleaseBuffers();
}

// A null driver empties the slot and drops its product; with a driver the product is kept. The old
// buffers must go first, because ReleaseBuffers also clears the size and window fields filled in
// below.
bool CImage::Setup(CCcdDriver* driver, int index) {
    imageType = IsColorCamera() ? IMAGE_TYPE_CAMERA_COLOR : IMAGE_TYPE_CAMERA_GREY;
    ReleaseBuffers();
    if (!driver) {
        ReleaseProduct(m_product);
        m_product = nullptr;
        return true;
    }
    m_slotIndex = index;
    m_driver = driver;
    const int size = CallDriverGetImageSize(driver);
    int16_t width = 0;
    int16_t height = 0;
    if (size < 0 || !GetDriverSensorSize(driver, &width, &height) || size > INT32_MAX - 63)
        return false;
    // Rounds up to whole 64-byte blocks, so 1000 becomes 1024. The size limit tested above keeps
    // the rounded value within 32 bits.
    totalBytes = static_cast<int32_t>((int64_t(size) + 63) / 64 * 64);
    m_sensorRows = height;
    x0 = 0;
    y0 = 0;
    // Window corners are inclusive: a sensor 640 pixels wide ends at x1 = 639.
    x1 = static_cast<int16_t>(width - 1);
    y1 = static_cast<int16_t>(height - 1);
    if (!AllocateBuffers()) {
        ReleaseBuffers();
        return false;
    }
    return true;
}

// The space for all planes is checked before the first is cut, so a pool that is too small is left
// unchanged. A failed row table can still leave earlier planes in place, which Setup clears
// through ReleaseBuffers.
bool CImage::AllocateBuffers() {
    CImageMemoryPool& pool = GetImageMemoryPool();
    if (!pool.nextFree || !pool.end || totalBytes < 0 || m_sensorRows < 0)
        return false;
    const int planes = IsColor() ? 4 : 1;
    // Every plane starts on a 64-byte boundary; total bytes is a multiple of 64.
    uint8_t* next = AlignUp(pool.nextFree);
    if (next > pool.end || int64_t(pool.end - next) < int64_t(planes) * totalBytes)
        return false;
    CImagePlane* order[4] = {&m_grey, &m_color[0], &m_color[1], &m_color[2]};
    for (int i = 0; i < planes; ++i) {
        CImagePlane& p = *order[i];
        p.Release();
        pool.nextFree = AlignUp(pool.nextFree);
        // The table is zero-initialised, so its row pointers stay null until something fills them
        // in.
        p.table = new (std::nothrow) uint8_t*[size_t(m_sensorRows) + 1]();
        if (!p.table)
            return false;
        p.rows = p.table;
        p.memory = pool.nextFree;
        // The pool keeps ownership of the bytes; the plane is only a view into it.
        p.ownsMemory = false;
        pool.nextFree += totalBytes;
    }
    useCounter = 0;
    valid = 1;
    return true;
}

void CImage::ReleaseBuffers() {
    m_grey.Release();
    ReleaseColorPlanes();
    x0 = 0;
    y0 = 0;
    x1 = -1;
    y1 = -1;
    valid = 0;
    totalBytes = 0;
    m_sensorRows = 0;
    rowBytes = 0;
    rows = 0;
    m_slotState = 0;
    m_statusCode = kStatusReleased;
}

// Writes the corners directly instead of calling SetWindow, which would allocate planes anew;
// rowBytes and rows keep their values.
void CImage::SetImagingParams(const CImagingParams& params) {
    m_params.Assign(params);
    x0 = params.AcquisitionWindow[0];
    y0 = params.AcquisitionWindow[1];
    x1 = params.AcquisitionWindow[2];
    y1 = params.AcquisitionWindow[3];
}

// Weights red, green and blue 1:2:1. Values 10, 20 and 30 give (2 * 80 + 3) >> 3 = 20, and three
// times 255 gives 255, so the result always fits a byte. Whole planes are converted, whatever the
// window.
void CImage::MakeGreyFromColor() {
    uint8_t* grey = m_grey.memory;
    const uint8_t* r = m_color[0].memory;
    const uint8_t* g = m_color[1].memory;
    const uint8_t* b = m_color[2].memory;
    if (!grey || !r || !g || !b)
        return;
    for (int32_t i = 0; i < totalBytes; ++i)
        grey[i] = static_cast<uint8_t>((2 * (r[i] + 2 * g[i] + b[i]) + 3) >> 3);
}

int CImage::GetResult(int resultId, int secondId, CResultValue& holder) const {
    switch (resultId) {
    case 0:
        holder.string = GetName();
        return 0;
    case 1:
        holder.number.i32 = m_imageNumber;
        return 0;
    case 100:
        holder.number.i32 = static_cast<int32_t>(m_params.ExposureTime);
        return 0;
    case 101:
        holder.number.i8 = static_cast<int8_t>(m_params.AntibloomingEnabled);
        return 0;
    case 102:
        holder.number.i16 = static_cast<int16_t>(m_params.AntiBloomingLevel);
        return 0;
    case 103:
        holder.number.i8 = static_cast<int8_t>(m_params.IlluminationEnabled);
        return 0;
    case 104:
        holder.number.i16 = static_cast<int16_t>(m_params.IlluminationLevel);
        return 0;
    case 105:
        holder.number.i32 = static_cast<int32_t>(m_params.ActiveStrobes);
        return 0;
    case 106:
        holder.number.i16 = static_cast<int16_t>(m_params.Gain);
        return 0;
    case 107:
        holder.number.i16 = static_cast<int16_t>(m_params.DigitizingRate);
        return 0;
    case 108:
        // Second ids 0 to 3 pick x0, y0, x1 or y1; any other value yields the whole window through
        // the data member.
        if (secondId >= 0 && secondId <= 3)
            holder.number.i16 = m_params.AcquisitionWindow[secondId];
        else
            holder.data = m_params.AcquisitionWindow;
        return 0;
    default:
        return -75;
    }
}

bool CImage::GetPlaneRange(int* first, int* last) const {
    *first = imageType == IMAGE_TYPE_CAMERA_GREY ? PLANE_GREY : PLANE_RED;
    *last = PLANE_GREY;
    return true;
}

bool CImage::HasPlane(int plane) const {
    if (!valid)
        return false;
    if (imageType == IMAGE_TYPE_CAMERA_GREY)
        return plane == PLANE_GREY && m_grey.memory;
    return GetPlaneBuffer(plane) != nullptr;
}

// The caller receives a plain grey or colour image, not another CImage, and has to delete it.
bool CImage::CreateSameKind(CZORImage** out) {
    if (imageType == IMAGE_TYPE_CAMERA_GREY)
        *out = new (std::nothrow) CImageBuffer();
    else
        *out = new (std::nothrow) CColorImage();
    return *out != nullptr;
}

bool CImage::SetWindow(CPackedPoint origin, CPackedPoint end, int bytesPerPixelArg) {
    if (!CBaseImageData::SetWindow(origin, end, bytesPerPixelArg))
        return false;
    // The qualified name matters: CImage::AllocateBuffers would cut a further set of planes from
    // the pool.
    return CColorImage::AllocateBuffers();
}
