#pragma once
// The parameter blocks of the two identification tools (blob and colour identification): the
// settings each keeps in one tagged record, and the names of the shared models it compares with.
// The models belong to the camera's shared model lists; a block only refers to them by name.

#include "foundation/base/zor_array.h"
#include "foundation/base/zor_string.h"
#include "sensors/filter/filter_steps.h"

#include <cstdint>

class CGlobalObjectMgr;
class CZorIStream;
class CZorOStream;

// Names in the order they were added.
using CModelNameList = CZorArray<CZORString>;

// The count, then each name as a quoted string. Reading replaces the list by exactly count names;
// the new list grows only as names actually arrive, so a count the record cannot hold fails (-78)
// without sizing anything to it, and the old names stay.
int WriteModelNames(const CModelNameList& names, CZorOStream& stream);
int ReadModelNames(CModelNameList& names, CZorIStream& stream);
bool ModelNamesContain(const CModelNameList& names, const char* name);
bool AppendModelName(CModelNameList& names, const char* name);
// One use fewer of every named model of the list that exists (never below zero).
void ReleaseModelReferences(const CModelNameList& names, CGlobalObjectMgr& models);
// One use more of every named model of the list that exists.
void AcquireModelReferences(const CModelNameList& names, CGlobalObjectMgr& models);

struct BlobIdentificationParams {
    bool LearnRequest = false;
    uint8_t FeatureLevel = 3;
    uint16_t LearnBlobIndex = 0xFFFF;
    CZORString LearnName{"\xFF"};
    uint16_t FeatureMask = 1;
    uint8_t SortFeature = 10;
    uint8_t MinScore = 70;
    CModelNameList ModelNames;

    // 0, or -78 when the record ends early.
    int Write(CZorOStream& stream) const;
    int Read(CZorIStream& stream);
    void Release(CGlobalObjectMgr& models) const { ReleaseModelReferences(ModelNames, models); }
};

struct ColorIdentificationParams {
    ColorIdentificationParams() { ColorFilterSetup.RemoveColor = true; }

    bool LearnRequest = false;
    CZORString LearnName;
    uint8_t MinScore = 70;
    CModelNameList ModelNames;
    ColorFilterParams ColorFilterSetup;
    bool HueOnly = false;
    int8_t BrightnessTolerance = 100;

    int Write(CZorOStream& stream) const;
    int Read(CZorIStream& stream);
    void Release(CGlobalObjectMgr& models) const { ReleaseModelReferences(ModelNames, models); }
};
