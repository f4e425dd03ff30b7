#pragma once
// Pharmacode: a number in narrow and wide bars, read bar by bar from the first edge, each bar
// worth twice the one before and a wide bar twice a narrow one.

#include "codes/linear/one_d_reader.h"

class CPharmaCode : public COneDReader {
public:
    CPharmaCode() : COneDReader(1) {}
    // Width mode 0: wide means wider than the mean space; 1: by fixed fractions of it.
    int Setup(const CReaderSettings& settings, int widthMode);
    int Reset() {
        Clear();
        return 0;
    }
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    int32_t m_widthMode = 0;
};
