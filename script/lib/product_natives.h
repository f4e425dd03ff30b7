// "LZOR/Product;": a script's handle on a product, found by the System lookups, by Next or (in a
// background run) by name; its id, name, statistics, imaging parameters, transform and tools.
#pragma once

#include "script/vm/jvm_object.h"

class CJVMRunTime;
class CProduct;

class jProduct : public jObject {
public:
    // Takes over one reference of the product, given back when the object goes.
    explicit jProduct(CProduct* product) : jObject("LZOR/Product;"), m_product(product) {}
    ~jProduct() override;
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;

    CProduct* m_product;
};

// The static-field read by product name in a background run.
jObject* FindNamedProduct(CJVMRunTime* run, const char* name);

int NativeGetInspectProduct(CJVMRunTime* run);
int NativeGetFirstProduct(CJVMRunTime* run);
int NativeGetProduct(CJVMRunTime* run);
int NativeGetProductById(CJVMRunTime* run);
int NativeGetProductByHandle(CJVMRunTime* run);
int NativeProductNext(CJVMRunTime* run);
int NativeProductID(CJVMRunTime* run);
int NativeProductStats(CJVMRunTime* run);
int NativeProductGetExposure(CJVMRunTime* run);
int NativeProductSetExposure(CJVMRunTime* run);
int NativeProductGetGain(CJVMRunTime* run);
int NativeProductSetGain(CJVMRunTime* run);
int NativeProductGetActiveStrobes(CJVMRunTime* run);
int NativeProductSetActiveStrobes(CJVMRunTime* run);
int NativeProductSetAutoExposureParams(CJVMRunTime* run);
int NativeProductSelect(CJVMRunTime* run);
int NativeProductGetTransform(CJVMRunTime* run);
int NativeProductGetSensor(CJVMRunTime* run);
int NativeProductSetTransform(CJVMRunTime* run);
int NativeProductSetWindow(CJVMRunTime* run);
int NativeProductGetTriggerDelayType(CJVMRunTime* run);
int NativeProductGetTriggerDelayValue(CJVMRunTime* run);
int NativeProductSetTriggerDelay(CJVMRunTime* run);
int NativeProductGetOutputDelayType(CJVMRunTime* run);
int NativeProductGetOutputDelayValue(CJVMRunTime* run);
int NativeProductSetOutputDelay(CJVMRunTime* run);
int NativeProductGetLineTriggerType(CJVMRunTime* run);
int NativeProductGetLineTriggerValue(CJVMRunTime* run);
int NativeProductSetLineTrigger(CJVMRunTime* run);
int NativeProductGetInspectionTimeoutType(CJVMRunTime* run);
int NativeProductSetInspectionTimeoutType(CJVMRunTime* run);
int NativeProductGetInspectionTimeout(CJVMRunTime* run);
int NativeProductSetInspectionTimeout(CJVMRunTime* run);
// System.SetMatchString (product, tool name, text): background runs only.
int NativeSystemSetMatchString(CJVMRunTime* run);
