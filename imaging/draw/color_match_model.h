#pragma once
// What the colour-match marking reads of a colour model record; the colour engine's cluster
// records implement it.

#include <cstdint>

class CColorMatchModel {
public:
    virtual ~CColorMatchModel() = default;
    // A colour model (kind 1); otherwise a grey model.
    virtual bool IsColorModel() const = 0;
    virtual uint8_t GetRedLevel() const = 0;
    virtual uint8_t GetGreenLevel() const = 0;
    virtual uint8_t GetBlueLevel() const = 0;
    virtual uint8_t GetGreyLevel() const = 0;
    // Palette index to mark with, 0 for none.
    virtual uint8_t GetMarkColor() const = 0;
    virtual bool Contains(uint8_t red, uint8_t green, uint8_t blue) const = 0;
    // The grey lookup table at a value.
    virtual bool GreyMatches(uint8_t value) const = 0;
};
