#pragma once
// The taught appearance of a part for image-difference inspection: a reference image ("Model")
// and a tolerance image ("Mask") of the same window whose pixels say how much difference is still
// accepted there (0 none, 255 anything). Grey pairs work on the intensity plane, colour pairs on
// red, green and blue in turn.
//
// Stored form: valid (bool); when set, the colour flag (bool), the reference image, then the
// tolerance image, each in its own stream form.

#include <cstdint>

class CAlarm;
class CImageBuffer;
class CRunRegion;
class CZORImage;
class CZorIStream;
class CZorOStream;

class CModelMaskImages {
public:
    CModelMaskImages() = default;
    ~CModelMaskImages() { Release(); }
    CModelMaskImages(const CModelMaskImages&) = delete;
    CModelMaskImages& operator=(const CModelMaskImages&) = delete;

    // Deletes both images; valid is left as it is.
    void Release();
    void Reset();
    bool IsColor() const;
    bool IsEmpty() const;
    // Two empty images of the kind, labelled "Model" and "Mask"; sets valid.
    bool Allocate(bool colour);

    // 0; -78 when the stream fails.
    int Write(CZorOStream& stream) const;
    // 0 (a stored invalid pair keeps the images it had); -78 for a failed or malformed record,
    // -64 without memory; the pair is then reset.
    int Read(CZorIStream& stream);

    // Teaches the pair from the image inside the region (cut to the image).
    bool Train(const CZORImage& image, const CRunRegion& region, bool buildTolerance);
    // Tolerance = 110 % of the larger central difference across and along; border 255.
    bool BuildToleranceFromReference();
    // Adds the image, shifted by (dx, dy), into the tolerance image with saturation.
    bool AddShiftedToMask(const CZORImage& image, int dx, int dy);
    // 0/1 work image over the difference window: 1 where the difference reaches the threshold.
    // A colour difference takes the largest plane, which is also written into its intensity plane.
    bool ThresholdDifference(CZORImage* difference, CImageBuffer* work, int threshold, CAlarm* cancel);

    uint8_t valid = 0;
    CZORImage* reference = nullptr;
    CZORImage* tolerance = nullptr;
};

// Planes a pair of this kind works on: 1..3 for colour, 4 (intensity) for grey.
inline void PairPlanes(bool colour, int* first, int* last) {
    *first = colour ? 1 : 4;
    *last = colour ? 3 : 4;
}
