// CFOVBalance: the camera's one field-of-view balance, a gain reference image and a background
// image taught from the camera, kept in "FOV_BALANCE_DATA.def" and moved to and from the
// configuration client in the image channel format.
//
// Stream form: the reference-valid and background-valid bytes, then the reference image when
// valid and the background image when valid, each in its own stream form.
//
// An image is only released once nobody uses it: readers (the corrections, sends, saves) count
// themselves as users while it is valid, and a release first clears the valid flag, then waits
// for the users to leave.
#pragma once

#include "imaging/image/global_data_object.h"

#include <atomic>
#include <cstdint>

class CAlarm;
class CZORImage;
struct TMState;

// Subtraction of the taught background (the subtraction filter of the image-processing layer,
// registered there): 0 or the filter's failure code.
using FOVBackgroundSubtractor = int (*)(CZORImage* source, CZORImage* target, CZORImage* background,
                                        uint32_t corner1, uint32_t corner2, CAlarm* deadline, bool clip,
                                        bool singleRow);
void RegisterFOVBackgroundSubtractor(FOVBackgroundSubtractor subtractor);
// Spectral gain of a pixel column for the spectral camera model (the spectral calibration
// registers it); 1 until then.
using FOVSpectralGainReader = double (*)(int column);
void RegisterFOVSpectralGainReader(FOVSpectralGainReader reader);

class CFOVBalance : public CGlobalDataObject {
public:
    static constexpr uint32_t kFileVersion = 0x20060308;
    static constexpr const char* kFileName = "FOV_BALANCE_DATA.def";

    CFOVBalance() = default;
    ~CFOVBalance() override;

    // 0, or -78 when the stream failed.
    int Write(CZorOStream& stream) override;
    // Replaces both images. 0; -78 for a failed or malformed record, -64 without memory; on
    // failure both images are gone.
    int Read(CZorIStream& stream) override;

    void FreeImages();

    // Teaching: the gain reference raises every pixel to the level of the brightest (8.8 fixed
    // point gains); 1, or -1 on failure. The background is a copy of the image; 1, or 0.
    int TeachReference(CZORImage* image);
    int TeachBackground(CZORImage* image);
    // Correct the rectangle between the corners (packed x | y << 16) of the source into the
    // target. Both refuse (false after 20 ms) while a teach runs or without a taught image, and
    // answer false when the deadline expires or a teach began meanwhile.
    bool ApplyReference(CZORImage* source, CZORImage* target, uint32_t corner1, uint32_t corner2, CAlarm* deadline);
    bool SubtractBackground(CZORImage* source, CZORImage* target, uint32_t corner1, uint32_t corner2, bool clip,
                            CAlarm* deadline);
    bool IsBusy() const { return m_busy != 0; }
    // Release the image (waiting for its users) and mark the balance changed and save-pending.
    // With keep and a source, the reference becomes an empty image of the source's kind sized to
    // its window with 2 bytes per pixel (one row on a line-scan imager), and the background a copy
    // of the source (its first row on a line-scan imager); the result tells whether that worked.
    bool AllocateReference(bool keep, CZORImage* source);
    bool AllocateBackground(bool keep, CZORImage* source);

    // The file. Save writes only when something changed, unless forced; SaveNow is the forced
    // save that also clears the save-pending mark. Load registers the save hook and check once.
    bool Save(bool force);
    bool SaveNow();
    bool Load();
    // Load, or drop both images when that fails.
    void LoadOrClear();
    void SetPending(bool pending) { m_savePending = pending ? 1 : 0; }

    // Transfers over a terminal session; each returns 1.
    int SendReferenceImage(TMState* session);
    int SendBackgroundImage(TMState* session);
    // One record of an image the client sends in successive requests.
    int ReceiveReferenceImage(TMState* session);
    int ReceiveBackgroundImage(TMState* session);

    bool IsReferenceValid() const { return m_reference.valid != 0; }
    bool IsBackgroundValid() const { return m_background.valid != 0; }
    bool IsChanged() const { return m_changed != 0; }
    bool IsSavePending() const { return m_savePending != 0; }
    // The images themselves; use them only while holding a CFOVBalance::CUse.
    CZORImage* GetReferenceImage() const { return m_reference.image; }
    CZORImage* GetBackgroundImage() const { return m_background.image; }

    struct CSlot {
        CZORImage* image = nullptr;
        std::atomic<uint8_t> valid{0};
        std::atomic<int32_t> users{0};
    };

    // Holds one image against release for its lifetime; Valid() tells whether it got the image.
    class CUse {
    public:
        explicit CUse(CSlot& slot);
        ~CUse();
        CUse(const CUse&) = delete;
        CUse& operator=(const CUse&) = delete;
        bool Valid() const { return m_held; }

    private:
        CSlot& m_slot;
        bool m_held = false;
    };
    CSlot& Reference() { return m_reference; }
    CSlot& Background() { return m_background; }

private:
    // Clears the valid flag, waits until the image has no users and deletes it.
    static void Release(CSlot& slot);
    // An empty image of the kind the camera delivers, for images built from a stream or a client.
    static CZORImage* NewCameraKindImage();
    void MarkChanged();
    int SendImage(TMState* session, CSlot& slot, uint8_t code);
    int ReceiveImage(TMState* session, CSlot& slot);

    CSlot m_reference;
    CSlot m_background;
    // Set by every change of the images, cleared by a successful save.
    std::atomic<uint8_t> m_changed{0};
    std::atomic<uint8_t> m_savePending{0};
    // A teach is running.
    std::atomic<uint8_t> m_busy{0};
};

CFOVBalance& GetFOVBalance();
