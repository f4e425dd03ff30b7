#pragma once
// CModelLocator: the search settings of a tool that locates a contour model, with the model
// itself. The numbered fields belong to the owning tool and the matcher; the model reads none of
// them. Four kinds differ only in their defaults.

#include "vision/contour/model_shape_array.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;

class CModelLocator {
public:
    explicit CModelLocator(int kind);

    // Sections 0 to 3 of the stored settings; other sections carry nothing. Both answer 0.
    int Write(CZorOStream& out, int section) const;
    int Read(CZorIStream& in, int section);
    // 0, or -75 at the first field outside its range.
    int ValidateParams();
    // The same ranges, changing nothing; a searcher that sets the selection level itself skips it.
    int CheckRanges(bool withSelectionLevel = true) const;

    uint8_t field1 = 1;
    int32_t field2 = 70;
    int32_t field3 = 3;
    int32_t field4 = 1; // selection level
    int32_t field5 = 30;
    int32_t field6 = 5;
    uint8_t field7 = 0;
    int32_t field8 = 10;
    int32_t field9 = 20;
    uint8_t field10 = 0;
    int32_t field11 = 20;
    uint8_t field12 = 1;
    int32_t field13 = 10;
    int32_t field14 = 40;
    uint8_t field15 = 1;
    int32_t field16 = 1;
    int32_t field17 = 3;
    int32_t field18 = 10;
    uint8_t field19 = 0;
    uint8_t field20 = 0, field21 = 0, field22 = 0, field23 = 1;
    int32_t field24 = 10;
    int32_t field25 = 20;
    int32_t field26 = 30;
    int32_t field27 = 10;
    int32_t field28 = 40;
    uint8_t field29 = 0;
    int32_t field30 = 50;
    uint8_t field31 = 0;
    int32_t field32 = 80;
    CModelShapeArray model; // field 33
    int32_t field34[8] = {0, 100, 10000, 0, 0, 0, 1, -1};
    float field35[6] = {};
    int32_t field36 = 300;
    float field37[3] = {};
    int32_t field38 = 20;
    int32_t field39 = 180;
    bool field40 = false, field41 = true, field42 = false;
    int8_t field43 = 0;
    bool field44 = true;
    int32_t field45 = 200;
    int32_t field46 = 3;
    bool field47 = false;
    uint8_t field48 = 0, field49 = 0, field50 = 0; // not stored
    int8_t field51 = 0;
    uint8_t field52 = 0;  // not stored
    bool kindIs1 = false; // field 53, not stored
    bool kindIs2 = false; // field 54, not stored
    int8_t field55 = -1;
    int32_t field56[9] = {};   // not stored; plot values and, last, a nominal angle
    bool section2Read = false; // field 57
    int32_t field58 = -1;
};
