// "LZOR/Date;", "LZOR/Calendar;" and "LZOR/GregorianCalendar;": points in time in milliseconds since
// 1970 (UTC), and calendars that split such a time into 17 fields by the host's local-time rules.
#pragma once

#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;

// A single instant. The natives read and write m_time directly; it starts at 0, and NativeDateNew
// replaces that with the host's clock.
class jDate : public jObject {
public:
    jDate() : jObject("LZOR/Date;") {}
    int64_t m_time = 0;
};

// Holds a time in two forms that may differ for a while. m_fieldsValid false means m_fields does
// not yet reflect m_time; the subclass supplies the conversion in each direction.
class jCalendar : public jObject {
public:
    static constexpr int kFieldCount = 17;
    explicit jCalendar(const char* descriptor) : jObject(descriptor) {}

    // After and Before compare m_time alone, so changed fields have no effect on them until
    // ComputeTime has run.
    bool After(const jCalendar& other) const { return m_time - other.m_time > 0; }
    bool Before(const jCalendar& other) const { return m_time - other.m_time < 0; }
    virtual void ComputeFields() = 0;
    virtual void ComputeTime() = 0;
    // 0 for an index outside 0..16.
    int32_t Get(int32_t index);
    int64_t GetTimeInMillis() const { return m_time; }
    void Set6(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
    void Set5(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute);
    void Set3(int32_t year, int32_t month, int32_t day);
    // An index outside 0..16 is ignored.
    void SetField(int32_t index, int32_t value);
    void SetTime(const jDate& date) { SetTimeInMillis(date.m_time); }
    // Clearing the flag is what makes the next Get split the new time. Code that assigned m_time
    // directly while the flag is set would leave Get answering with the old fields.
    void SetTimeInMillis(int64_t ms) {
        m_time = ms;
        m_fieldsValid = false;
    }

    int64_t m_time = 0;
    int32_t m_fields[kFieldCount] = {};
    bool m_fieldsValid = false;
};

// Converts through struct tm in the host's local time, so the same m_time can give different
// fields on hosts with different time zones.
class jGregorianCalendar : public jCalendar {
public:
    jGregorianCalendar() : jCalendar("LZOR/GregorianCalendar;") {}
    void ComputeFields() override;
    void ComputeTime() override;
};

int NativeDateNew(CJVMRunTime* run);
int NativeDateInit(CJVMRunTime* run);
int NativeDateInitTime(CJVMRunTime* run);
int NativeDateSetTime(CJVMRunTime* run);
int NativeDateGetTime(CJVMRunTime* run);
int NativeDateAfter(CJVMRunTime* run);
int NativeDateBefore(CJVMRunTime* run);
int NativeDateCompareTo(CJVMRunTime* run);
int NativeDateEquals(CJVMRunTime* run);

int NativeCalendarAfter(CJVMRunTime* run);
int NativeCalendarBefore(CJVMRunTime* run);
int NativeCalendarGet(CJVMRunTime* run);
int NativeCalendarSet2(CJVMRunTime* run);
int NativeCalendarSet3(CJVMRunTime* run);
int NativeCalendarSet5(CJVMRunTime* run);
int NativeCalendarSet6(CJVMRunTime* run);
int NativeCalendarSetTime(CJVMRunTime* run);

int NativeGregorianCalendarNew(CJVMRunTime* run);
int NativeGregorianCalendarInit(CJVMRunTime* run);
int NativeGregorianCalendarInit3(CJVMRunTime* run);
int NativeGregorianCalendarInit5(CJVMRunTime* run);
int NativeGregorianCalendarInit6(CJVMRunTime* run);
