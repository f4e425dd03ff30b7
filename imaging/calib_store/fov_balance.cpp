/*
 * Corrects images pixel by pixel with two taught images, a gain reference and a background. Each
 * sits in a slot with a valid flag and a user count: corrections hold a CUse while they read, and
 * Release clears the flag, waits for the count to reach zero and then deletes. Teaching raises
 * m_busy, which makes corrections refuse or stop, and a slot becomes valid only once its image is
 * complete. Write and Read carry both slots through a stream in a fixed order.
 */
#include "imaging/calib_store/fov_balance.h"

#include "foundation/alarm/alarm.h"
#include "foundation/hooks/program_links.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_services.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

namespace {

constexpr int kUserPollMs = 10;
// A line-scan imager's balance holds one row that serves every image row.
constexpr int32_t kLineScanImager = 13;

bool IsLineScanImager() {
    return GetModelIdentity().imagerType == kLineScanImager;
}

// The spectral camera model computes its gains from the spectral calibration.
constexpr int32_t kSpectralModel = 7;
// Pause before a refused or spoiled correction answers.
constexpr int kRefusePauseMs = 20;
// The spectral gain scale in single precision.
constexpr float kSpectralGainScale = 6.528f;

// Both hooks are null until registered. Without a subtractor SubtractBackground answers false, and
// without a gain reader SpectralGain gives 1.0.
std::atomic<FOVBackgroundSubtractor> g_subtractor{nullptr};
std::atomic<FOVSpectralGainReader> g_spectralGain{nullptr};

PROGRAM_LINK("RegisterFOVBackgroundSubtractor", g_subtractor.load());
PROGRAM_LINK("RegisterFOVSpectralGainReader", g_spectralGain.load());

double SpectralGain(int column) {
    const FOVSpectralGainReader reader = g_spectralGain.load();
    return reader ? reader(column) : 1.0;
}

// The array needs room for four entries. Grey has to stay first, as TeachReference restarts its
// maximum after index 0.
int PlaneList(const CZORImage* image, int* planes) {
    planes[0] = PLANE_GREY;
    if (!image->IsColor())
        return 1;
    planes[1] = PLANE_BLUE;
    planes[2] = PLANE_GREEN;
    planes[3] = PLANE_RED;
    return 4;
}

// Only for the reference, whose pixels are two bytes wide. Rows and columns are indexed by window
// coordinates, so y starts at y0 and not at 0.
uint16_t* GainRow(CZORImage* reference, int plane, int y) {
    uint8_t** rows = reference->GetPlaneRows(plane);
    return rows && rows[y] ? reinterpret_cast<uint16_t*>(rows[y]) : nullptr;
}

} // namespace

void RegisterFOVBackgroundSubtractor(FOVBackgroundSubtractor subtractor) { g_subtractor = subtractor; }
void RegisterFOVSpectralGainReader(FOVSpectralGainReader reader) { g_spectralGain = reader; }

CZORImage* CFOVBalance::NewCameraKindImage() {
    if (IsColorCamera())
        return new (std::nothrow) CColorImage();
    return new (std::nothrow) CImageBuffer();
}

// Test Valid() before touching the image; when it is false the count has already been given back
// and nothing protects the slot.
CFOVBalance::CUse::CUse(CSlot& slot) : m_slot(slot) {
    // Count first, then look: a release clears the flag before it waits for the count, so one of
    // the two always sees the other.
    m_slot.users.fetch_add(1);
    m_held = m_slot.valid.load() != 0 && m_slot.image != nullptr;
    if (!m_held)
        m_slot.users.fetch_sub(1);
}

// An unheld use must not count down again, or the total would fall short and Release could delete
// an image still being read.
CFOVBalance::CUse::~CUse() {
    if (m_held)
        m_slot.users.fetch_sub(1);
}

CFOVBalance::~CFOVBalance() {
    FreeImages();
}

// Must not be called by a thread that holds a CUse on the same slot, as it would wait for itself
// without end.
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

// Without keep or a source this only empties the slot, and that counts as success. With them the
// new image stays invalid, because its gains are not computed yet.
bool CFOVBalance::AllocateReference(bool keep, CZORImage* source) {
    Release(m_reference);
    MarkChanged();
    if (!keep || !source)
        return true;
    CZORImage* image = nullptr;
    if (!source->CreateSameKind(&image) || !image)
        return false;
    // On a line-scan imager the window shrinks to the row y0.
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
    // The image goes in before the flag is raised, so a CUse that sees the flag also finds the
    // image.
    m_background.image = image;
    m_background.valid = 1;
    return true;
}

int CFOVBalance::Write(CZorOStream& stream) {
    // Both uses are taken before the flags are written, so the flags still match the images that
    // follow.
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
    // The old images go first, so a failed read leaves both slots empty. Unlike teaching, loading
    // does not mark a change to be saved.
    FreeImages();
    bool valid[2] = {};
    // Both flags come before the first image, the order in which Write puts them.
    if (stream.ReadBool(&valid[0]) != 0 || stream.ReadBool(&valid[1]) != 0)
        return -78;
    CSlot* slots[2] = {&m_reference, &m_background};
    for (int i = 0; i < 2; ++i) {
        if (!valid[i])
            continue;
        // The kind follows the camera, since the stream holds nothing but the flags ahead of the
        // images.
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

int CFOVBalance::TeachReference(CZORImage* image) {
    // Every exit below has to clear m_busy again, or corrections would be refused from then on.
    m_busy = 1;
    // The old reference is dropped before the new image is checked, so a failed teaching leaves no
    // valid reference.
    Release(m_reference);
    MarkChanged();
    if (!image || !image->valid || !AllocateReference(true, image) || !m_reference.image) {
        m_busy = 0;
        return -1;
    }
    CZORImage* ref = m_reference.image;
    const bool lineScan = IsLineScanImager();
    const bool spectral = GetModelIdentity().modelCode == kSpectralModel;
    const int x0 = image->x0, x1 = image->x1, y0 = image->y0, y1 = lineScan ? image->y0 : image->y1;
    CUse background(m_background);
    CZORImage* bg = spectral && background.Valid() ? m_background.image : nullptr;
    int planes[4];
    const int planeCount = IsColorCamera() ? PlaneList(ref, planes) : (planes[0] = PLANE_GREY, 1);
    // The running maximum restarts after the grey plane on colour imagers; the gains of every
    // plane use the maximum left at the end, as taught references always have.
    uint32_t M = 0;
    // The first pass stores each pixel's brightness, at least 1, in the gain image itself and
    // finds the maximum. The second pass replaces it by the gain, which needs the final maximum.
    for (int p = 0; p < planeCount; ++p) {
        uint8_t** src = image->GetPlaneRows(planes[p]);
        uint8_t** bgRows = bg ? bg->GetPlaneRows(planes[p]) : nullptr;
        if (!src) {
            m_busy = 0;
            return -1;
        }
        for (int y = y0; y <= y1; ++y) {
            uint16_t* g = GainRow(ref, planes[p], y);
            if (!g || !src[y]) {
                m_busy = 0;
                return -1;
            }
            for (int x = x0; x <= x1; ++x) {
                uint32_t r = src[y][x];
                if (bgRows) {
                    // A row outside the background's window uses its first row, so a one-row
                    // background serves the whole image. A column outside subtracts 0.
                    const int by = bg->ContainsPoint(x, y) ? y : bg->y0;
                    const uint32_t b = bg->ContainsPoint(x, by) && bgRows[by] ? bgRows[by][x] : 0;
                    // 120 over a background of 20 leaves 100. A background as bright as the pixel
                    // leaves 1, because the value becomes a divisor.
                    r = b < r ? r - b : 1;
                }
                if (r == 0)
                    r = 1;
                g[x] = static_cast<uint16_t>(r);
                M = std::max(M, r);
            }
        }
        if (p == 0 && planeCount > 1)
            M = 0;
    }
    if (M == 0) {
        m_busy = 0;
        return -1;
    }
    for (int p = 0; p < planeCount; ++p)
        for (int y = y0; y <= y1; ++y) {
            uint16_t* g = GainRow(ref, planes[p], y);
            for (int x = x0; x <= x1; ++x) {
                const uint32_t r = g[x] ? g[x] : 1;
                // With M = 200, a pixel taught at 100 gets 200·256 / 100 = 512, a gain of 2.0, and
                // one taught at 200 gets 256, a gain of 1.0.
                const uint32_t gain =
                    spectral ? static_cast<uint32_t>(std::trunc(SpectralGain(x) * kSpectralGainScale + 0.5)) / r
                             : M * 256u / r;
                // M·256 is at most 65280 for 8-bit pixels and fits; the cap is for the spectral
                // gain, whose size depends on the reader.
                g[x] = static_cast<uint16_t>(std::min<uint32_t>(gain, 0xFFFF));
            }
        }
    // Raised last: until now no CUse could take hold of the half-built gains.
    m_reference.valid = 1;
    m_busy = 0;
    return 1;
}

int CFOVBalance::TeachBackground(CZORImage* image) {
    m_busy = 1;
    MarkChanged();
    const bool ok = AllocateBackground(true, image);
    // A null image passes AllocateBackground as a plain release, and this test turns it into a
    // failure. The old background is gone either way.
    if (!m_background.image) {
        m_busy = 0;
        return 0;
    }
    m_background.valid = 1;
    m_busy = 0;
    return ok ? 1 : 0;
}

bool CFOVBalance::ApplyReference(CZORImage* source, CZORImage* target, uint32_t corner1, uint32_t corner2,
                                 CAlarm* deadline) {
    // Turned away before a CUse is taken, so a waiting Release is not held up during the pause.
    if (m_busy || !m_reference.valid) {
        KSSleep(kRefusePauseMs);
        return false;
    }
    CUse use(m_reference);
    if (!use.Valid() || !source || !target)
        return false;
    CZORImage* ref = m_reference.image;
    const bool lineScan = IsLineScanImager();
    // A target already on the reference's window keeps its pixels (it may be the source).
    if (!lineScan && (target->x0 != ref->x0 || target->y0 != ref->y0 || target->x1 != ref->x1 ||
                      target->y1 != ref->y1 || !target->valid)) {
        // The source cannot be given a new window here, so correcting in place needs an image
        // already on the reference's window, except on a line-scan imager.
        if (target == source || !target->SetWindow(CPackedPoint(ref->x0, ref->y0), CPackedPoint(ref->x1, ref->y1), 1))
            return false;
    }
    const CPackedPoint c1 = CPackedPoint::FromWord(corner1), c2 = CPackedPoint::FromWord(corner2);
    // Rows and columns also stay inside the source and target windows.
    const int top = std::max<int>({ref->y0, c1.y, source->y0, target->y0});
    // A line-scan reference has one row, so its y1 must not limit the rows to correct.
    const int bottom = std::min<int>({lineScan ? c2.y : std::min<int>(c2.y, ref->y1), source->y1, target->y1});
    const int left = std::max<int>({ref->x0, c1.x, source->x0, target->x0});
    const int right = std::min<int>({c2.x, ref->x1, source->x1, target->x1});
    int planes[4];
    const int planeCount = target->IsColor() ? PlaneList(target, planes) : (planes[0] = PLANE_GREY, 1);
    bool ok = true;
    for (int p = 0; p < planeCount && ok && !m_busy && m_reference.valid; ++p) {
        // The deadline is looked at once per plane; planes finished by then stay corrected in the
        // target although the answer is false.
        if (deadline && deadline->IsExpired())
            return false;
        uint8_t** src = source->GetPlaneRows(planes[p]);
        uint8_t** dst = target->GetPlaneRows(planes[p]);
        if (!src || !dst) {
            ok = false;
            break;
        }
        // The flags are tested on each row so that a Release waiting for this use gets its turn
        // after one row at most.
        for (int y = top; y <= bottom && !m_busy && m_reference.valid; ++y) {
            const uint16_t* g = GainRow(ref, planes[p], lineScan ? ref->y0 : y);
            if (!g || !src[y] || !dst[y]) {
                ok = false;
                break;
            }
            // A gain of 384 is 1.5: 100 becomes 150, and 200 would become 300 and is held at 255.
            // The product stays below 2^24, so 32 bits are enough.
            for (int x = left; x <= right; ++x)
                dst[y][x] = static_cast<uint8_t>(std::min<uint32_t>(255, (uint32_t(g[x]) * src[y][x]) >> 8));
        }
    }
    // Teaching or a release began during the loop, so the target may be only partly corrected and
    // is reported as failed.
    if (m_busy || !m_reference.valid) {
        KSSleep(kRefusePauseMs);
        return false;
    }
    return ok;
}

bool CFOVBalance::SubtractBackground(CZORImage* source, CZORImage* target, uint32_t corner1, uint32_t corner2,
                                     bool clip, CAlarm* deadline) {
    if (m_busy || !m_background.valid) {
        KSSleep(kRefusePauseMs);
        return false;
    }
    CUse use(m_background);
    const FOVBackgroundSubtractor subtract = g_subtractor.load();
    if (!use.Valid() || !subtract || !source || !target || (deadline && deadline->IsExpired()))
        return false;
    // The CUse keeps the background alive for the whole call, since a Release meanwhile has to
    // wait for it.
    const int r = subtract(source, target, m_background.image, corner1, corner2, deadline, clip, IsLineScanImager());
    // A background withdrawn during the call spoils the result even if the subtractor reported
    // success.
    if (m_busy || !m_background.valid) {
        KSSleep(kRefusePauseMs);
        return false;
    }
    // A failed subtraction is no correction.
    return r == 0;
}

CFOVBalance& GetFOVBalance() {
    // Built on the first call and shared by all callers, so the slots and m_busy apply to the
    // whole program.
    static CFOVBalance balance;
    return balance;
}
