#pragma once
// Named overlay palette indices every sensor draws with. Each palette set-up rewrites them, and
// image draws on several threads may do so, hence the atomics.

#include <atomic>
#include <cstdint>

struct CDrawColors {
    std::atomic<uint8_t> Black{0};
    std::atomic<uint8_t> Blue{1};
    std::atomic<uint8_t> Red{2};
    std::atomic<uint8_t> Magenta{3};
    std::atomic<uint8_t> Green{4};
    std::atomic<uint8_t> Cyan{5};
    std::atomic<uint8_t> Yellow{6};
    std::atomic<uint8_t> DarkRed{7};
    std::atomic<uint8_t> DarkGrey{64};
    std::atomic<uint8_t> MidGrey{128};
    std::atomic<uint8_t> LightGrey{196};
    std::atomic<uint8_t> White{255};
    std::atomic<uint8_t> DrawBlack{10};
    // Result colours: Blue, Red, Yellow, Green.
    std::atomic<uint8_t> Results[4] = {1, 2, 6, 4};
};

CDrawColors& GetDrawColors();
// First palette index of the grey ramp (grey palette) or of the colours added on demand.
int GetFirstGreyIndex();
