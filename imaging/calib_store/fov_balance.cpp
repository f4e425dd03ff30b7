#include "imaging/calib_store/fov_balance.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_services.h"

#include <new>

namespace {

constexpr int kUserPollMs = 10;
// A line-scan imager's balance holds one row that serves every image row.
constexpr int32_t kLineScanImager = 13;

bool IsLineScanImager() {
    return GetModelIdentity().imagerType == kLineScanImager;
}

} // namespace

CZORImage* CFOVBalance::NewCameraKindImage() {
    if (IsColorCamera())
        return new (std::nothrow) CColorImage();
    return new (std::nothrow) CImageBuffer();
}

CFOVBalance::CUse::CUse(CSlot& slot) : m_slot(slot) {
    // Count first, then look: a release clears the flag before it waits for the count, so one of
    // the two always sees the other.
    m_slot.users.fetch_add(1);
    m_held = m_slot.valid.load() != 0 && m_slot.image != nullptr;
    if (!m_held)
        m_slot.users.fetch_sub(1);
}

CFOVBalance::CUse::~CUse() {
    if (m_held)
        m_slot.users.fetch_sub(1);
}

CFOVBalance::~CFOVBalance() {
    FreeImages();
}

void CFOVBalance::Release(CSlot& slot) {
    slot.valid = 0;
    while (slot.users.load() > 0)
        KSSleep(kUserPollMs);
    delete slot.image;
    slot.image = nullptr;
}

void CFOVBalance::MarkChanged() {
    m_changed = 1;
    m_savePending = 1;
}

void CFOVBalance::FreeImages() {
    Release(m_reference);
    Release(m_background);
}

bool CFOVBalance::AllocateReference(bool keep, CZORImage* source) {
    Release(m_reference);
    MarkChanged();
    if (!keep || !source)
        return true;
    CZORImage* image = nullptr;
    if (!source->CreateSameKind(&image) || !image)
        return false;
    const int bottom = IsLineScanImager() ? source->y0 : source->y1;
    // The gains are 8.8 fixed point: two bytes a pixel.
    if (!image->SetWindow(CPackedPoint(source->x0, source->y0), CPackedPoint(source->x1, bottom), 2)) {
        delete image;
        return false;
    }
    m_reference.image = image;
    return true;
}

bool CFOVBalance::AllocateBackground(bool keep, CZORImage* source) {
    Release(m_background);
    MarkChanged();
    if (!keep || !source)
        return true;
    CZORImage* image = nullptr;
    bool ok = false;
    if (IsLineScanImager()) {
        const CPackedPoint origin(source->x0, source->y0);
        const CPackedPoint end(source->x1, source->y0);
        ok = source->CreateSameKind(&image) && image &&
             image->SetWindow(origin, end, source->bytesPerPixel) &&
             image->CopyRect(source, origin, end, PLANE_GREY);
    } else {
        ok = source->Duplicate(&image);
    }
    if (!ok) {
        delete image;
        return false;
    }
    m_background.image = image;
    m_background.valid = 1;
    return true;
}

int CFOVBalance::Write(CZorOStream& stream) {
    CUse reference(m_reference);
    CUse background(m_background);
    int r = stream.WriteBool(reference.Valid());
    r |= stream.WriteBool(background.Valid());
    if (r != 0)
        return -78;
    if (reference.Valid() && m_reference.image->Write(stream) != 0)
        return -78;
    if (background.Valid() && m_background.image->Write(stream) != 0)
        return -78;
    return 0;
}

int CFOVBalance::Read(CZorIStream& stream) {
    FreeImages();
    bool valid[2] = {};
    if (stream.ReadBool(&valid[0]) != 0 || stream.ReadBool(&valid[1]) != 0)
        return -78;
    CSlot* slots[2] = {&m_reference, &m_background};
    for (int i = 0; i < 2; ++i) {
        if (!valid[i])
            continue;
        CZORImage* image = NewCameraKindImage();
        if (!image) {
            FreeImages();
            return -64;
        }
        int r = image->Read(stream);
        if (r != 0) {
            delete image;
            FreeImages();
            return r;
        }
        // An image stored without pixels is no balance image.
        if (!image->valid) {
            delete image;
            continue;
        }
        slots[i]->image = image;
        slots[i]->valid = 1;
    }
    return 0;
}

CFOVBalance& GetFOVBalance() {
    static CFOVBalance balance;
    return balance;
}
