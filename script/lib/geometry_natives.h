// "LZOR/Line;" and "LZOR/Point;": value objects with 16-bit coordinates that scripts hand to the
// image natives.
#pragma once

#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;

// Corners (or coordinates) stored as their low 16 bits, read back sign-extended.
template <int N> class jCoordinates : public jObject {
public:
    explicit jCoordinates(const char* descriptor) : jObject(descriptor) {}
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;
    int16_t m_value[N] = {};
};

class jLine : public jCoordinates<4> {
public:
    jLine() : jCoordinates<4>("LZOR/Line;") {}
};

class jPoint : public jCoordinates<2> {
public:
    jPoint() : jCoordinates<2>("LZOR/Point;") {}
};

int LineFieldIndex(const char* name);
int PointFieldIndex(const char* name);
// X1, Y1, X2, Y2 of a Line object.
void GetLineCorners(const jObject* line, int16_t out[4]);

int NativeLineNew(CJVMRunTime* run);
int NativeLineInit(CJVMRunTime* run);
int NativePointNew(CJVMRunTime* run);
int NativePointInit(CJVMRunTime* run);
