// The result-string formatter: expands a format text of literal characters and
// parameters (%<type><width><<id>[.<iteration>].<name>>) into result text, plain or
// wrapped in XML elements naming every parameter. Shared by result strings and
// result-table cells.
#pragma once

#include "foundation/base/zor_string.h"

#include <cstdint>

struct CResultDesc;
struct CResultValue;
class CProduct;
class CImage;

enum : int {
    FORMAT_ERR_FORMAT = -1,    // "Invalid Format"
    FORMAT_ERR_PARAMETER = -2, // "Invalid Parameter"
    FORMAT_ERR_TOOL = -3,      // "Invalid Tool"
    FORMAT_ERR_TOOL_FAILED = -77,
};

enum : int { RESULT_SOURCE_IMAGE = -3, RESULT_SOURCE_SYSTEM = -2, RESULT_SOURCE_PRODUCT = -1 };

// Where the formatter reads results: the inspected product, its sensors, the
// system and the inspected image. The formatter itself keeps no state.
class CResultFormatSource {
public:
    virtual ~CResultFormatSource() = default;
    // The descriptor of a named result of source id (-3 image, -2 system, -1 product, 0 or
    // more a sensor); null when there is none or no such sensor.
    virtual const CResultDesc* FindResult(int id, const char* name) = 0;
    // 0, -77 for a failed tool (the value is filled all the same), anything else when refused.
    virtual int FetchResult(int id, const CResultDesc& desc, int element, int iteration, int bufferSelector,
                            CResultValue& value) = 0;
    // False when the product has no sensor with this id.
    virtual bool GetSensorName(int id, CZORString& name) = 0;
    virtual CZORString GetProductName() = 0;
    virtual CZORString GetSystemName() = 0;
};

// Widths and precisions beyond this are cut to it, so that no parameter can ask
// for gigabytes of padding.
constexpr int kMaxConversionWidth = 10000;

// Appends the expansion of format to output; source null means "no product". 0 when
// format is null, else 1. Parameter failures go into the text as errorMode says.
int FormatResultString(const char* format, CZORString& output, CResultFormatSource* source, int zeroPad,
                       char errorMode, int bufferSelector, int xml, int stringId);

// The same over an inspected product and image slot (either may be null).
int FormatResultString(const char* format, CZORString& output, CProduct* product, CImage* image, int zeroPad,
                       char errorMode, int bufferSelector, int xml, int stringId);

// Splits "[n]" off a result name: the name without it, n or -1.
int SplitParameterIndex(CZORString& name);
// Conversions of a fetched scalar by its element signature: 0 or -2.
int FetchIntegerValue(const char* signature, const CResultValue& value, int32_t* out);
int FetchFloatValue(const char* signature, const CResultValue& value, double* out);

// The camera's device name for XML output; installed by the system-parameter owner, with
// the system's values. Until then system results are unknown.
struct SystemValueHooks {
    const CResultDesc* (*findValue)(const char* name) = nullptr;
    int (*getValue)(int resultId, int secondId, CResultValue& value) = nullptr;
    CZORString (*deviceName)() = nullptr;
};
void SetFormatSystemValueHooks(const SystemValueHooks& hooks);
const SystemValueHooks& FormatSystemValueHooks();
