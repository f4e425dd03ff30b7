/*
 * Lets scripts create, set, read and compare dates and calendars. Natives take their arguments off
 * the current frame last one first, work on the object, give the popped references back and push a
 * result where the call has one. A calendar keeps both m_time and the split m_fields: setting the
 * time marks the fields stale, and the next Get rebuilds them through ComputeFields. The field
 * setters write m_fields only, and ComputeTime is the step that turns fields back into m_time.
 * Constructors share the setters' code but mark the object initialized first.
 */
#include "script/lib/date_natives.h"

#include "foundation/time/zor_time.h"
#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <ctime>
#include <new>

namespace {

// Indices into m_fields. 3, 9, 13, 14 and 16 have no name here and ComputeFields leaves them
// alone, so they hold what SetField last stored there, or the initial 0.
enum CalendarField : int32_t {
    AM_PM = 0,
    DAY_OF_MONTH = 1,
    DAY_OF_WEEK = 2,
    DAY_OF_YEAR = 4,
    DST_OFFSET = 5,
    ERA = 6,
    HOUR = 7,
    HOUR_OF_DAY = 8,
    MINUTE = 10,
    MONTH = 11,
    SECOND = 12,
    YEAR = 15,
};

// `this` or an argument of either calendar class (the two share every native).
int PopCalendar(CJVMFrame* f, jCalendar** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    // The class has to be tested before the static_cast below. An object of another class is
    // released here because the caller receives no pointer through which it could do so.
    if (!o->IsClass("LZOR/GregorianCalendar;") && !o->IsClass("LZOR/Calendar;")) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jCalendar*>(o);
    return 0;
}

// Pops n ints into values in signature order, then the calendar.
int PopIntsAndCalendar(CJVMFrame* f, int32_t* values, int n, jCalendar** self) {
    // The last argument lies on top of the stack, so the array fills from its end: for (year,
    // month, day) the day goes into values[2] first and the year into values[0] last.
    for (int i = n - 1; i >= 0; --i)
        f->PopInt(&values[i]);
    return PopCalendar(f, self);
}

// this and another object of the same kind, for the comparisons.
template <class T, class Pop> int PopPair(CJVMFrame* f, Pop pop, T** self, T** other) {
    // The argument lies above `this` and comes off first. `this` is popped even when that failed,
    // so the stack is consumed alike in both cases; the first error is the one reported.
    const int popped = pop(f, other);
    if (int rc = pop(f, self); rc != 0 || popped != 0) {
        jObject::Release(*other);
        jObject::Release(*self);
        *other = *self = nullptr;
        return popped != 0 ? popped : rc;
    }
    return 0;
}

int PopDate(CJVMFrame* f, jDate** out) {
    return PopObjectOf(f, "LZOR/Date;", out);
}

// answer pushes its own result through the frame, because after and before need a boolean and
// compareTo an int. Its return code is handed on once both references are given back.
template <class Answer> int DateCompare(CJVMRunTime* run, Answer answer) {
    NATIVE_FRAME
    jDate *self = nullptr, *other = nullptr;
    if (int rc = PopPair(f, PopDate, &self, &other); rc != 0)
        return rc;
    const int rc = answer(f, *self, *other);
    jObject::Release(other);
    jObject::Release(self);
    return rc;
}

// Here answer yields a plain bool, so the push can wait until both references are released.
template <class Answer> int CalendarCompare(CJVMRunTime* run, Answer answer) {
    NATIVE_FRAME
    jCalendar *self = nullptr, *other = nullptr;
    if (int rc = PopPair(f, PopCalendar, &self, &other); rc != 0)
        return rc;
    const bool result = answer(*self, *other);
    jObject::Release(other);
    jObject::Release(self);
    return f->PushBoolean(result);
}

// N is the number of int arguments and picks the setter at compile time; with N = 0 only the
// calendar is popped and no field is written. The array still gets one element then, as C++ has no
// arrays of length zero. With construct set, a failing MarkInitialized leaves the fields untouched
// and its code is returned.
template <int N> int CalendarSet(CJVMRunTime* run, bool construct) {
    NATIVE_FRAME
    int32_t v[N > 0 ? N : 1] = {};
    jCalendar* self = nullptr;
    if (int rc = PopIntsAndCalendar(f, v, N, &self); rc != 0)
        return rc;
    int rc = construct ? self->MarkInitialized() : 0;
    if (rc == 0) {
        if constexpr (N == 2)
            self->SetField(v[0], v[1]);
        else if constexpr (N == 3)
            self->Set3(v[0], v[1], v[2]);
        else if constexpr (N == 5)
            self->Set5(v[0], v[1], v[2], v[3], v[4]);
        else if constexpr (N == 6)
            self->Set6(v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    jObject::Release(self);
    return rc;
}

} // namespace

// ---- jCalendar ----

int32_t jCalendar::Get(int32_t index) {
    // The unsigned cast covers both ends with one test: -1 becomes 4294967295, which is not below
    // 17.
    if (static_cast<uint32_t>(index) >= kFieldCount)
        return 0;
    // Must come before the read: after SetTime the array still holds the fields of the earlier
    // time. It returns at once when the fields are current.
    ComputeFields();
    return m_fields[index];
}

// Stores the value as given, without a range check, and touches neither m_time nor m_fieldsValid.
void jCalendar::SetField(int32_t index, int32_t value) {
    if (static_cast<uint32_t>(index) < kFieldCount)
        m_fields[index] = value;
}

// The numbers are stored unconverted. ComputeTime passes them to struct tm, where years count from
// 1900 and months from 0, so 124, 1, 29 stands for 29 February 2024.
void jCalendar::Set3(int32_t year, int32_t month, int32_t day) {
    SetField(YEAR, year);
    SetField(MONTH, month);
    SetField(DAY_OF_MONTH, day);
}

void jCalendar::Set5(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute) {
    Set3(year, month, day);
    // The multi-value setters put the hour into the 12-hour field.
    SetField(HOUR, hour);
    SetField(MINUTE, minute);
}

void jCalendar::Set6(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
    Set5(year, month, day, hour, minute);
    SetField(SECOND, second);
}

void jGregorianCalendar::ComputeFields() {
    if (m_fieldsValid)
        return;
    // The division drops the milliseconds: 1999 gives second 1.
    const int32_t seconds = static_cast<int32_t>(m_time / 1000);
    struct tm t {};
    // A time the conversion refuses gives the fields of time 0.
    if (!LocalTimeSafe(static_cast<time_t>(seconds), &t) && !LocalTimeSafe(0, &t))
        t = tm{};
    m_fields[AM_PM] = t.tm_hour > 12 ? 1 : 0;
    m_fields[DAY_OF_MONTH] = t.tm_mday;
    // Kept as struct tm counts them: weekday 0 is Sunday, and day 0 of the year is 1 January.
    m_fields[DAY_OF_WEEK] = t.tm_wday;
    m_fields[DAY_OF_YEAR] = t.tm_yday;
    // One hour in milliseconds while daylight saving time applies. A negative tm_isdst means
    // unknown and gives 0 as well.
    m_fields[DST_OFFSET] = t.tm_isdst > 0 ? 3600000 : 0;
    m_fields[ERA] = 1;
    // The 12-hour clock has no hour 0: 0 and 12 both give 12, while 13 gives 1.
    m_fields[HOUR] = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    m_fields[HOUR_OF_DAY] = t.tm_hour;
    m_fields[MINUTE] = t.tm_min;
    // Months run from 0 for January, and YEAR below is the count since 1900, so 2024 is stored as
    // 124. ComputeTime relies on the same bases.
    m_fields[MONTH] = t.tm_mon;
    m_fields[SECOND] = t.tm_sec;
    m_fields[YEAR] = t.tm_year;
    m_fieldsValid = true;
}

// The reverse of ComputeFields, read as local time. The hour comes from HOUR_OF_DAY; HOUR and
// AM_PM are not consulted. mktime carries over values out of range, so day 32 of January becomes 1
// February, but only in the local struct: m_fields keeps the 32.
void jGregorianCalendar::ComputeTime() {
    struct tm t {};
    t.tm_year = m_fields[YEAR];
    t.tm_mon = m_fields[MONTH];
    t.tm_mday = m_fields[DAY_OF_MONTH];
    t.tm_hour = m_fields[HOUR_OF_DAY];
    t.tm_min = m_fields[MINUTE];
    t.tm_sec = m_fields[SECOND];
    t.tm_isdst = m_fields[DST_OFFSET] != 0 ? 1 : 0;
    const time_t seconds = mktime(&t);
    // mktime reports a time it cannot represent as -1; m_time then keeps its earlier value.
    if (seconds == static_cast<time_t>(-1))
        return;
    m_time = static_cast<int64_t>(seconds) * 1000;
}

// ---- Date ----

int NativeDateNew(CJVMRunTime* run) {
    NATIVE_FRAME
    auto* d = new (std::nothrow) jDate();
    if (!d)
        return JVM_ERR_NO_MEMORY;
    // time() counts whole seconds, so the stored milliseconds are a multiple of 1000.
    d->m_time = static_cast<int64_t>(std::time(nullptr)) * 1000;
    return f->PushReference(d);
}

int NativeDateInit(CJVMRunTime* run) {
    NATIVE_FRAME
    jDate* self = nullptr;
    if (int rc = PopDate(f, &self); rc != 0)
        return rc;
    // No time is set here: the object keeps the one NativeDateNew gave it, so a date built without
    // arguments holds the moment of its creation.
    const int rc = self->MarkInitialized();
    jObject::Release(self);
    return rc;
}

int NativeDateInitTime(CJVMRunTime* run) {
    NATIVE_FRAME
    int64_t time = 0;
    f->PopLong(&time);
    jDate* self = nullptr;
    if (int rc = PopDate(f, &self); rc != 0)
        return rc;
    const int rc = self->MarkInitialized();
    // The time is taken over only if the object could be marked initialized.
    if (rc == 0)
        self->m_time = time;
    jObject::Release(self);
    return rc;
}

int NativeDateSetTime(CJVMRunTime* run) {
    NATIVE_FRAME
    int64_t time = 0;
    f->PopLong(&time);
    jDate* self = nullptr;
    if (int rc = PopDate(f, &self); rc != 0)
        return rc;
    self->m_time = time;
    jObject::Release(self);
    return 0;
}

int NativeDateGetTime(CJVMRunTime* run) {
    NATIVE_FRAME
    jDate* self = nullptr;
    if (int rc = PopDate(f, &self); rc != 0)
        return rc;
    // Read before the release, after which the object may no longer exist.
    const int64_t time = self->m_time;
    jObject::Release(self);
    return f->PushLong(time);
}

int NativeDateAfter(CJVMRunTime* run) {
    return DateCompare(run, [](CJVMFrame* f, const jDate& a, const jDate& b) {
        return f->PushBoolean(a.m_time - b.m_time > 0);
    });
}

int NativeDateBefore(CJVMRunTime* run) {
    return DateCompare(run, [](CJVMFrame* f, const jDate& a, const jDate& b) {
        return f->PushBoolean(a.m_time - b.m_time < 0);
    });
}

// Positive when `this` is the later date: 5000 against 2000 pushes 3000. The subtraction is
// unsigned because it may wrap, while overflow of signed numbers would be undefined.
int NativeDateCompareTo(CJVMRunTime* run) {
    return DateCompare(run, [](CJVMFrame* f, const jDate& a, const jDate& b) {
        // The low 32 bits of the difference: milliseconds, not clamped to -1, 0, 1.
        return f->PushInt(
            static_cast<int32_t>(static_cast<uint64_t>(a.m_time) - static_cast<uint64_t>(b.m_time)));
    });
}

// Agrees with compareTo: true when the two objects have the same class and compareTo would push 0,
// as both look at the low 32 bits of the difference.
int NativeDateEquals(CJVMRunTime* run) {
    return DateCompare(run, [](CJVMFrame* f, const jDate& a, const jDate& b) {
        const auto low =
            static_cast<uint32_t>(static_cast<uint64_t>(a.m_time) - static_cast<uint64_t>(b.m_time));
        return f->PushBoolean(a.IsSameClass(&b) && low == 0);
    });
}

// ---- Calendar ----

int NativeCalendarAfter(CJVMRunTime* run) {
    return CalendarCompare(run, [](const jCalendar& a, const jCalendar& b) { return a.After(b); });
}

int NativeCalendarBefore(CJVMRunTime* run) {
    return CalendarCompare(run, [](const jCalendar& a, const jCalendar& b) { return a.Before(b); });
}

int NativeCalendarGet(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t index = 0;
    jCalendar* self = nullptr;
    if (int rc = PopIntsAndCalendar(f, &index, 1, &self); rc != 0)
        return rc;
    const int32_t value = self->Get(index);
    jObject::Release(self);
    return f->PushInt(value);
}

int NativeCalendarSet2(CJVMRunTime* run) {
    return CalendarSet<2>(run, false);
}
int NativeCalendarSet3(CJVMRunTime* run) {
    return CalendarSet<3>(run, false);
}
int NativeCalendarSet5(CJVMRunTime* run) {
    return CalendarSet<5>(run, false);
}
int NativeCalendarSet6(CJVMRunTime* run) {
    return CalendarSet<6>(run, false);
}

int NativeCalendarSetTime(CJVMRunTime* run) {
    NATIVE_FRAME
    jDate* date = nullptr;
    jCalendar* self = nullptr;
    const int popped = PopDate(f, &date);
    // Works like PopPair, written out because the two objects differ in type: the calendar is
    // popped even after a failed date, and the date's error takes precedence.
    if (int rc = PopCalendar(f, &self); rc != 0 || popped != 0) {
        jObject::Release(date);
        jObject::Release(self);
        return popped != 0 ? popped : rc;
    }
    // Copies the time only, so the calendar does not follow later changes to the date. The fields
    // are split anew at the next Get.
    self->SetTime(*date);
    jObject::Release(date);
    jObject::Release(self);
    return 0;
}

// ---- GregorianCalendar ----

int NativeGregorianCalendarNew(CJVMRunTime* run) {
    NATIVE_FRAME
    auto* c = new (std::nothrow) jGregorianCalendar();
    if (!c)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(c);
}

int NativeGregorianCalendarInit(CJVMRunTime* run) {
    return CalendarSet<0>(run, true);
}
int NativeGregorianCalendarInit3(CJVMRunTime* run) {
    return CalendarSet<3>(run, true);
}
int NativeGregorianCalendarInit5(CJVMRunTime* run) {
    return CalendarSet<5>(run, true);
}
int NativeGregorianCalendarInit6(CJVMRunTime* run) {
    return CalendarSet<6>(run, true);
}
