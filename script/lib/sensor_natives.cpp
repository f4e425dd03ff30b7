/*
 * Gives scripts their access to the tools of a product: lookups, named result fields and methods
 * on a jSensor. The handle keeps a reference on the product and the tool's id, and finds the tool
 * anew on each use, so a tool that has gone is noticed. Methods pop their arguments last first and
 * `this` at the end through PopTool, then release what they popped. Named fields do not come
 * through the stack but through the functions InstallSensorFieldAccess registers. What is allowed
 * depends on the run: whether it is a background run, which tool is running, and whether outputs
 * are suppressed.
 */
#include "script/lib/sensor_natives.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "imaging/image/result_desc.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "script/lib/jstring.h"
#include "script/lib/product_natives.h"
#include "script/sensor/script_sensor.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_runtime.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Bounds both the accepted record length and the stream made for it in NativeSensorSetParams, so
// an accepted record fits.
constexpr int kMaxParamText = 2048;
constexpr int kMaxTimeLimitMs = 60000;
// A result read from a failed or missing output while the run fails on failing references.
constexpr int kReferenceFailed = -15;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;

// Declares f for the native it stands in, so it comes first in the body.
#define SENSOR_FRAME                                                                                         \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

// No tool is an ordinary answer here: the script gets a null reference and the native succeeds.
int PushNewSensor(CJVMFrame* f, CSensor* tool) {
    if (!tool)
        return f->PushReference(nullptr);
    jSensor* s = new (std::nothrow) jSensor(tool->m_product, tool->m_id);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

// Pops `this`, which must be a Sensor whose tool still exists; the caller releases *object.
int PopTool(CJVMFrame* f, jObject** object, CSensor** tool) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    // The failing paths release the object themselves and leave *object unset, so a caller that
    // gets an error code has only its own arguments to release.
    if (!o->IsClass("LZOR/Sensor;")) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *tool = static_cast<jSensor*>(o)->Tool();
    if (!*tool) {
        // A tool that left its product is no longer there to be asked.
        jObject::Release(o);
        return JVM_ERR_MISSING;
    }
    *object = o;
    return 0;
}

// Index of the output buffer the script's call works on: 0 in a counted run, 1 while outputs are
// suppressed.
int Buffer(const CJVMRunTime* run) {
    return run->OutputsSuppressed() != 0 ? 1 : 0;
}

// Blank-separated tokens after the tag of a region record.
std::vector<long> Tokens(const char* text) {
    std::vector<long> tokens;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
        if (!*p)
            break;
        char* end = nullptr;
        const long v = std::strtol(p, &end, 10);
        if (end == p) {
            // A token that is no number counts as 0 and is skipped whole.
            tokens.push_back(0);
            while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
                ++p;
        } else {
            // Scanning goes on right where the number ended, so "12 -3 x" yields 12, -3 and 0.
            tokens.push_back(v);
            p = end;
        }
    }
    return tokens;
}

} // namespace

// A region record of a polyline with a point count outside 1..50 is refused before it is applied.
bool CheckRegionRecord(const char* text) {
    // Tokens missing at the end of the record read as 0, so a polyline record too short to reach
    // its point count fails the range check below.
    const std::vector<long> t = Tokens(text); // t[0] is the tag
    auto token = [&](size_t n) { return n < t.size() ? t[n] : 0; };
    if (token(1) != 6)
        return true;
    // The place of the point count depends on the tokens before it. With token 2 at 0 it is token
    // 14 if token 3 is positive, else token 10; with token 2 at 1 it is token 9. Tokens "t 6 1"
    // followed by six more and then 4 give a count of 4 and pass; any other token 2 is refused.
    long count;
    if (token(2) == 0)
        count = token(3) > 0 ? token(14) : token(10);
    else if (token(2) == 1)
        count = token(9);
    else
        return false;
    return count >= 1 && count <= 50;
}

// Takes a product reference of its own, which the destructor gives back, so the product outlasts
// the handle. The tool itself is not held.
jSensor::jSensor(CProduct* product, uint16_t id) : jObject("LZOR/Sensor;"), m_product(product), m_id(id) {
    RetainProduct(m_product);
}

jSensor::~jSensor() {
    ReleaseProductRef(m_product);
}

// Searches by id on each call, so callers must handle null and should not keep the pointer longer
// than the call they are in.
CSensor* jSensor::Tool() const {
    return m_product ? FindSensorById(m_product, m_id) : nullptr;
}

// Looks among the tools of the running tool's product, so a background run, or one without a
// running tool, finds nothing. Running out of memory also answers null.
jObject* FindNamedSensor(CJVMRunTime* run, const char* name) {
    if (!run || run->m_background || !run->m_sensor)
        return nullptr;
    CSensor* tool = FindSensorByDisplayName(run->m_sensor->m_product, name);
    if (!tool)
        return nullptr;
    return new (std::nothrow) jSensor(tool->m_product, tool->m_id);
}

// Reads the named result of a tool and pushes it in the form its descriptor's type asks for. A
// negative element means the result as a whole. The object is cast without a check, so it must be
// a jSensor.
int GetSensorResultByName(CJVMRunTime* run, jObject* object, const char* name, int32_t element) {
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;
    if (!f)
        return JVM_ERR_EMPTY;
    CSensor* tool = static_cast<jSensor*>(object)->Tool();
    if (!tool)
        return JVM_ERR_MISSING;
    const CResultDesc* desc = tool->FindResultByName(name, false);
    if (!desc)
        return JVM_ERR_MISSING;
    // In a foreground run the running tool cannot read its own results this way; other tools can
    // be read.
    if (!run->m_background && tool == run->m_sensor)
        return JVM_ERR_READ_ONLY;
    const char* type = desc->type ? desc->type : "";
    // For one element of an array the type behind the bracket counts: "[I" becomes "I". A whole
    // array keeps its bracket, matches no case below and ends with JVM_ERR_CONSTANT.
    if (element >= 0 && type[0] == '[')
        ++type;

    const int suppressed = run->OutputsSuppressed();
    const int statusBuffer = suppressed > 1 ? 1 : 0;
    int n;
    // A running tool that belongs to a replication group reads the other tool at its own fill
    // index, so its copies line up with the outputs of that tool. Otherwise the index selected on
    // the tool being read applies.
    if (!run->m_background && run->m_sensor && run->m_sensor->m_replicationGroup != -1)
        n = run->m_sensor->m_fillIndex[statusBuffer];
    else
        n = tool->m_selectedIndex[suppressed != 0 ? 1 : 0];

    // Answered before GetResult, so a script can ask for the status of a failing output without
    // the run ending with kReferenceFailed.
    if (desc->resultId == -1)
        return f->PushInt(tool->GetOutputStatus(n, statusBuffer));

    CResultValue value;
    // For an array element the index takes the place of the descriptor's second id: element 3 asks
    // for second id 3.
    const int secondId = element >= 0 ? element : desc->secondId;
    const int rc = tool->GetResult(desc->resultId, secondId, value, suppressed, n);
    if (run->m_failOnFailingReference && rc != 0)
        return kReferenceFailed;
    // Independent of the flag above: a value that has to be loaded from an offset and cannot be
    // ends the read.
    if (desc->offset >= 0 && !LoadResultScalar(value, *desc))
        return kReferenceFailed;

    const auto& v = value.number;
    switch (type[0]) {
    case 'B':
    case 'Z':
        return f->PushInt(v.bytes[0]);
    // The same 16 bits widen without sign for a char and with sign for a short: 0xFFFF pushes
    // 65535 here and -1 below.
    case 'C':
        return f->PushInt(static_cast<uint16_t>(v.i16));
    case 'S':
        return f->PushInt(v.i16);
    case 'I':
        return f->PushInt(v.i32);
    case 'J':
        return f->PushLong(v.i64);
    case 'F':
        return f->PushFloat(v.f);
    case 'D':
        return f->PushDouble(v.d);
    default:
        break;
    }
    if (std::strcmp(type, "LZOR/String;") == 0) {
        // The script sees an empty text result as null, so it has to test for that before using
        // the string.
        if (value.string.IsEmpty())
            return f->PushReference(nullptr);
        jString* s = new (std::nothrow) jString(value.string);
        if (!s)
            return JVM_ERR_NO_MEMORY;
        return f->PushReference(s);
    }
    return JVM_ERR_CONSTANT;
}

int PutSensorResultByName(CJVMRunTime* run, jObject* object, const char* name, const CJVMSlot& value,
                          int32_t element) {
    // The function owns the reference in value. The holder releases it on each way out, including
    // the refusals below, unless the output takes it over.
    struct Holder {
        CJVMSlot slot;
        ~Holder() {
            if (slot.tag == JVM_TAG_REFERENCE)
                jObject::Release(slot.AsReference());
        }
    } held{value};
    CSensor* tool = static_cast<jSensor*>(object)->Tool();
    // Results can be set only by the running tool on itself, in a foreground run that has an
    // output to fill.
    if (!run || run->m_background || !tool || tool != run->m_sensor || !run->m_output)
        return JVM_ERR_READ_ONLY;
    const CResultDesc* desc = tool->FindResultByName(name, false);
    if (!desc)
        return JVM_ERR_MISSING;

    // The number is prepared both as int and as double, so each case below takes the form its
    // member needs: 42 gives 42 and 42.0, and 2.9 gives 2 and 2.9.
    int32_t i = 0;
    double d = 0;
    jObject* ref = nullptr;
    switch (value.tag) {
    case JVM_TAG_INT32:
        i = value.AsInt();
        d = i;
        break;
    case JVM_TAG_FLOAT64:
        // Casting a NaN or an out-of-range double to int is undefined in C++, so these are sorted
        // out before the cast; NaN becomes 0.
        d = value.AsDouble();
        // The integer part, truncated toward zero; outside the int range the nearest end.
        i = std::isnan(d) ? 0 : d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : int32_t(d);
        break;
    case JVM_TAG_REFERENCE:
        ref = value.AsReference();
        break;
    default:
        break;
    }

    auto* out = static_cast<CScriptOutput*>(run->m_output);
    switch (desc->resultId) {
    case -1:
        out->m_resultCode = static_cast<int8_t>(i);
        return 0;
    case 16:
        out->m_intensity = i;
        return 0;
    // One result id covers both coordinates and the second id chooses; 1701 and 1702 reach the
    // same setters with one id each.
    case 96:
        if (desc->secondId == 0)
            out->SetPointX(d);
        else
            out->SetPointY(d);
        return 0;
    case 1701:
        out->SetPointX(d);
        return 0;
    case 1702:
        out->SetPointY(d);
        return 0;
    case 112:
        out->m_distance = d;
        return 0;
    case 113:
        out->m_angle = d;
        return 0;
    // The angle comes in degrees and is kept as a unit vector: 90 gives a direction of about (0,
    // 1).
    case 1703:
        out->m_frame.direction.x = static_cast<float>(std::cos(d * kRadiansPerDegree));
        out->m_frame.direction.y = static_cast<float>(std::sin(d * kRadiansPerDegree));
        return 0;
    // Cleared first, so a null reference or an object of the wrong class leaves an empty string
    // and not the previous one.
    case 128:
        out->m_string = "";
        if (!ref)
            return 0;
        if (!ref->IsClass("LZOR/String;"))
            return JVM_ERR_TYPE;
        out->m_string = static_cast<jString*>(ref)->m_text;
        return 0;
    case 160:
    case 176: {
        const bool doubles = desc->resultId == 176;
        // A reference to the output's own pointer, so both array results share the code below; the
        // element type must then follow the same flag.
        jArray*& slot = doubles ? out->m_dval : out->m_ival;
        if (element < 0) {
            // Checked before the old array is released, so a refused assignment leaves the output
            // as it was. Null passes and removes the array.
            if (ref && (!ref->m_isArray ||
                        static_cast<jArray*>(ref)->m_kind != (doubles ? JARRAY_DOUBLE : JARRAY_INT)))
                return JVM_ERR_TYPE;
            // Assigning the array that is already there works too, because the value still holds
            // its own count while the old one is given back.
            if (slot)
                jObject::Release(slot);
            // The output takes over the count the value held.
            slot = static_cast<jArray*>(ref);
            // Empties the holder, which would otherwise release the count the output now owns.
            held.slot = CJVMSlot{};
            return 0;
        }
        // A single element can be set only after an array has been assigned. The write goes into
        // that same array, so others holding it see the change.
        if (!slot)
            return JVM_ERR_NULL;
        if (element >= slot->m_length)
            return JVM_ERR_INDEX;
        if (doubles)
            reinterpret_cast<double*>(slot->m_data)[element] = d;
        else
            reinterpret_cast<int32_t*>(slot->m_data)[element] = i;
        return 0;
    }
    default:
        return JVM_ERR_READ_ONLY;
    }
}

// Connects named field access in the virtual machine to this code. The getter and putter cast
// their object to jSensor unchecked, so they rely on being given only such handles.
void InstallSensorFieldAccess() {
    SetJvmNamedSensorFinder(FindNamedSensor);
    SetJvmNamedProductFinder(FindNamedProduct);
    SetJvmSensorFieldAccess(GetSensorResultByName, PutSensorResultByName);
}

// ---- System lookups ----

int NativeGetSensorById(CJVMRunTime* run) {
    SENSOR_FRAME
    int32_t id = 0;
    if (int rc = f->PopInt(&id); rc != 0)
        return rc;
    if (run->m_background || !run->m_sensor)
        return f->PushReference(nullptr);
    return PushNewSensor(f, run->m_sensor->FindSibling(static_cast<uint16_t>(id)));
}

int NativeGetSensorByName(CJVMRunTime* run) {
    SENSOR_FRAME
    jObject* name = nullptr;
    if (int rc = f->PopNullableReference(&name); rc != 0)
        return rc;
    CSensor* tool = nullptr;
    // Null, an object that is no string and a background run all skip the search and give the
    // script null, not an error.
    if (name && name->IsClass("LZOR/String;") && !run->m_background && run->m_sensor)
        tool = FindSensorByName(run->m_sensor, static_cast<jString*>(name)->m_text);
    jObject::Release(name);
    return PushNewSensor(f, tool);
}

// ---- Sensor methods ----

int NativeSensorStats(CJVMRunTime* run) {
    SENSOR_FRAME
    jObject* times = nullptr;
    if (int rc = f->PopNullableReference(&times); rc != 0)
        return rc;
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0) {
        jObject::Release(times);
        return rc;
    }
    bool ok = false;
    // Fills the first four elements in the order minimum, average, maximum, last, and leaves
    // longer arrays untouched beyond that. Anything but an int array of at least four elements
    // gets false.
    if (times && times->m_isArray && static_cast<jArray*>(times)->m_kind == JARRAY_INT &&
        static_cast<jArray*>(times)->m_length >= 4) {
        auto* t = reinterpret_cast<int32_t*>(static_cast<jArray*>(times)->m_data);
        // The inspection updates the timings under the global lock.
        CGlobalLockGuard lock;
        t[0] = tool->m_minTime;
        t[1] = tool->m_avgTime;
        t[2] = tool->m_maxTime;
        t[3] = tool->m_lastTime;
        ok = true;
    }
    jObject::Release(times);
    jObject::Release(self);
    return f->PushBoolean(ok);
}

int NativeSensorSetParams(CJVMRunTime* run) {
    SENSOR_FRAME
    jObject* text = nullptr;
    if (int rc = f->PopReference(&text); rc != 0)
        return rc;
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0) {
        jObject::Release(text);
        return rc;
    }
    if (!text->IsClass("LZOR/String;")) {
        jObject::Release(text);
        jObject::Release(self);
        return JVM_ERR_TYPE;
    }
    // The text is kept in a local string, so both objects can be released here and the returns
    // below have nothing to give back.
    const CZORString record = static_cast<jString*>(text)->m_text;
    jObject::Release(text);
    jObject::Release(self);
    // Measured before the stream is made: 2048 characters pass, 2049 do not. The refusal is pushed
    // as the method's result and does not end the script's call with an error.
    if (record.GetLength() > kMaxParamText)
        return f->PushInt(SENSOR_ERR_INVALID);

    CMsgStream* stream = MsgStreamCreate(kMaxParamText, 1);
    if (!stream)
        return JVM_ERR_NO_MEMORY;
    stream->Write(static_cast<const char*>(record), record.GetLength());
    int16_t tag = -1;
    // Refusals are collected here instead of returned, so that each path reaches MsgStreamDelete.
    int result = 0;
    // Reading the tag moves the stream past it, so Load gets the rest of the record.
    // CheckRegionRecord works on the full text instead, where the tag is token 0.
    if (stream->ReadShortText(&tag) != 0 || tag < 0 || tag > 255) {
        result = SENSOR_ERR_INVALID;
    } else if (tag == CSensor::TAG_REGION && !CheckRegionRecord(record)) {
        result = SENSOR_ERR_INVALID;
    } else if (tag == CScriptSensor::TAG_PROGRAM && tool == run->m_sensor) {
        // The running class cannot be replaced from inside its own run.
        result = SENSOR_ERR_INVALID;
    } else if (run->OutputsSuppressed() == 0) {
        // Reached only when outputs are not suppressed; otherwise a record that passed the checks
        // answers 0 without being applied. The product is marked only after a successful load.
        result = tool->Load(*stream, tag);
        if (result == 0)
            tool->SetProductModified(1);
    }
    MsgStreamDelete(stream);
    return f->PushInt(result);
}

int NativeSensorSetMatchString(CJVMRunTime* run) {
    SENSOR_FRAME
    jObject* text = nullptr;
    if (int rc = f->PopNullableReference(&text); rc != 0)
        return rc;
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0) {
        jObject::Release(text);
        return rc;
    }
    // A null or non-string argument counts as an empty string. The pointer leads into the text
    // object, which is therefore released only after the call.
    const char* s = text && text->IsClass("LZOR/String;")
                        ? static_cast<const char*>(static_cast<jString*>(text)->m_text)
                        : "";
    const bool took = tool->SetMatchString(s);
    jObject::Release(text);
    jObject::Release(self);
    return f->PushInt(took ? 0 : -1);
}

int NativeSensorSetOutputIndex(CJVMRunTime* run) {
    SENSOR_FRAME
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0)
        return rc;
    // A background run answers false without asking the tool.
    const bool ok = !run->m_background && tool->SetOutputIndex(Buffer(run), index);
    jObject::Release(self);
    return f->PushBoolean(ok);
}

int NativeSensorGetNumOutputs(CJVMRunTime* run) {
    SENSOR_FRAME
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0)
        return rc;
    // The answer is -1 in a background run, which tells it apart from a tool with 0 outputs.
    const int n = run->m_background ? -1 : tool->GetOutputCount(Buffer(run));
    jObject::Release(self);
    return f->PushInt(n);
}

namespace {

// The member pointer names the limit to read, so one function serves both timeouts.
int GetLimit(CJVMRunTime* run, int32_t CSensor::*limit) {
    SENSOR_FRAME
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0)
        return rc;
    const int32_t ms = tool->*limit;
    jObject::Release(self);
    return f->PushInt(ms);
}

int SetLimit(CJVMRunTime* run, int32_t CSensor::*limit) {
    SENSOR_FRAME
    int32_t ms = 0;
    if (int rc = f->PopInt(&ms); rc != 0)
        return rc;
    // Both ends are allowed: 0 and 60000 pass, 60001 does not. The error is the native's return
    // code, not a value pushed for the script as in NativeSensorSetParams.
    if (ms < 0 || ms > kMaxTimeLimitMs)
        return SENSOR_ERR_INVALID;
    jObject* self = nullptr;
    CSensor* tool = nullptr;
    if (int rc = PopTool(f, &self, &tool); rc != 0)
        return rc;
    // While outputs are suppressed the limit stays as it is, yet the script still gets true.
    if (run->OutputsSuppressed() == 0)
        tool->*limit = ms;
    jObject::Release(self);
    return f->PushBoolean(true);
}

} // namespace

// The inspection natives work on m_timeLimit1 and the training natives on m_timeLimit2; each
// getter and setter pair must name the same member.
int NativeSensorGetInspectionTimeout(CJVMRunTime* run) {
    return GetLimit(run, &CSensor::m_timeLimit1);
}
int NativeSensorSetInspectionTimeout(CJVMRunTime* run) {
    return SetLimit(run, &CSensor::m_timeLimit1);
}
int NativeSensorGetTrainingTimeout(CJVMRunTime* run) {
    return GetLimit(run, &CSensor::m_timeLimit2);
}
int NativeSensorSetTrainingTimeout(CJVMRunTime* run) {
    return SetLimit(run, &CSensor::m_timeLimit2);
}
