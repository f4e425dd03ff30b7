#pragma once
// The edge crossings of one grey profile: signed fixed-point positions (the magnitude is the
// position along the profile, the sign the polarity: positive dark to light), from which every
// linear reader decodes.

#include <cstdint>
#include <memory>

class CImageDraw;
class ISmoothLine;

class CCrossPtList {
public:
    CCrossPtList() = default;
    virtual ~CCrossPtList() = default;
    CCrossPtList(const CCrossPtList&) = delete;
    CCrossPtList& operator=(const CCrossPtList&) = delete;

    // 0; -64 when n entries cannot be had (a larger capacity is kept).
    int Reserve(int n);
    void Reset(int fractionBits = 0, int profileLength = 0);
    // Crossings at the midpoints between extremes whose runs cross the level by the hysteresis.
    // 0; -75 for no profile or fewer than 2 samples; -64 when the list fills up.
    int FindByLevel(const unsigned char* profile, int n, int level, int fractionBits);
    // The same walk with a level that follows the extremes at the given amplitude (at least 2).
    // Fewer crossings than minimumCount are only counted: m_count holds their number, the entries
    // no positions.
    int FindByEdges(const unsigned char* profile, int n, int amplitude, int fractionBits,
                    int minimumCount = 0);
    // The same walks sample by sample: the definition the two above are tested against.
    int FindByLevelPlain(const unsigned char* profile, int n, int level, int fractionBits);
    int FindByEdgesPlain(const unsigned char* profile, int n, int amplitude, int fractionBits);
    // Position from the profile's start, whole pixels rounded / in pixels.
    int GetPosition(int index) const;
    float GetPositionF(int index) const;
    // The crossings in reverse order, each mirrored with its sign inverted.
    int Reverse();
    // Whether Reverse succeeds, and whether twice it gives the list back exactly (every crossing
    // within [-full, full), full the profile's length in list units); Reverse keeps the latter.
    bool CanReverse() const;
    // extent: the list's Extent when known.
    bool ReversesBack(const int32_t* extent = nullptr) const;
    // The least and the greatest entry of a list that is not empty.
    void Extent(int32_t& least, int32_t& greatest) const;
    // Marks every sample of the profile at its point in the overlay. By level: colour 2 where the
    // profile falls below the level, 4 where it rises to it, 255 inside dark and 10 inside light
    // runs. By edges: 10 through light and 255 through dark runs, the runs lying between the
    // crossings the edge walk finds. Nothing is drawn at marking level 0.
    static void MarkByLevel(const ISmoothLine& profile, int level, CImageDraw& draw);
    static void MarkByEdges(const ISmoothLine& profile, int amplitude, CImageDraw& draw);

    int32_t operator[](int i) const { return m_crossings[i]; }
    const int32_t* GetData() const { return m_crossings.get(); }
    // Adds one crossing; -64 when full. For tests and fuzzing of the readers.
    int Add(int32_t crossing);

    int32_t m_end = 0;
    int32_t m_start = 0;
    int32_t m_capacity = 0;
    int32_t m_count = 0;
    int32_t m_length = 0;
    uint8_t m_forward = 1;
    uint8_t m_fractionBits = 0;

private:
    template <bool kBlocks> int ByLevel(const unsigned char* p, int n, int level, int fractionBits);
    template <bool kBlocks>
    int ByEdges(const unsigned char* p, int n, int amplitude, int fractionBits, int minimumCount);
    // A crossing from the extreme at from to the one at to, kept as from until its position is taken.
    int Keep(int from, int to, int& last);
    void ReverseSaturated(int64_t full);
    void ReverseWithin(int32_t full);
    template <bool kBlocks> void PlaceCrossings(const unsigned char* p, int last, int minimumCount);

    std::unique_ptr<int32_t[]> m_crossings;
};
