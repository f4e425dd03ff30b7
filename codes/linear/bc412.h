#pragma once
// BC412: four one-module bars per character on a twelve-module pitch, the character given by the
// distances between its bar centres; with start and stop patterns (framing 0) or filling the
// whole list without them (framing 1); a modulo-35 check over the characters.

#include "codes/linear/one_d_reader.h"

class CBC412 : public COneDReader {
public:
    CBC412() : COneDReader(4) {}
    int Setup(const CReaderSettings& settings, int framing);
    int Reset() {
        Clear();
        return 0;
    }
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    // The start from the list's beginning: 0 or -2, with its orientation (1 forward, 0 backwards).
    int FindStart(const CCrossPtList& crossings, int& index, int& orientation);
    // The stop searched from the end: 0 or -2, with its last edge.
    int FindStop(const CCrossPtList& crossings, int& end);

    int32_t m_framing = 0;
};
