#include "foundation/time/zor_time.h"

#include "foundation/base/global_lock_guard.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<RtcSetter> g_rtcSetter{nullptr};

// Floor division: the day formula needs true floors for years before 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Copies the result of localtime or gmtime into the caller's record.
struct tm* ConvertSafe(struct tm* (*convert)(const time_t*), time_t seconds, struct tm* record) {
    if (!record)
        return nullptr;
    // The conversion keeps one static result; the global lock keeps callers apart.
    CGlobalLockGuard guard;
    struct tm* r = convert(&seconds);
    if (!r)
        return nullptr;
    *record = *r;
    return record;
}
} // namespace

uint32_t KSGetTime() {
    return static_cast<uint32_t>(time(nullptr));
}

struct tm* LocalTimeSafe(time_t seconds, struct tm* record) {
    return ConvertSafe(localtime, seconds, record);
}

struct tm* GmTimeSafe(time_t seconds, struct tm* record) {
    return ConvertSafe(gmtime, seconds, record);
}

int32_t DayNumber(int32_t year, int32_t month, int32_t day) {
    // January and February count as months 13 and 14 of the year before, so
    // that the leap day falls at the end of the counted year.
    int64_t y = year;
    int64_t m = month;
    if (m <= 2) {
        m += 12;
        y -= 1;
    }
    return static_cast<int32_t>(FloorDiv(y * 36525, 100) + FloorDiv((m - 2) * 3059, 100) + FloorDiv(y, 400) -
                                FloorDiv(y, 100) + day - 678912);
}

int64_t TmToSeconds(const struct tm* record) {
    int64_t days =
        DayNumber(record->tm_year + 1900, record->tm_mon + 1, record->tm_mday) - DayNumber(1970, 1, 1);
    return days * 86400 + record->tm_hour * 3600 + record->tm_min * 60 + record->tm_sec;
}

void KSSetSystemTime(uint32_t seconds) {
    struct tm record;
    if (!LocalTimeSafe(static_cast<time_t>(seconds), &record))
        return;
    SetRtcFromTm(&record);
}

int32_t KSSetTimeZoneOffset(int32_t /*seconds*/) {
    return PlatformZoneOffset();
}

void KSEnableDaylightRules(bool /*on*/) {}

const char* PlatformZoneName(bool daylightName) {
    CGlobalLockGuard guard;
    tzset();
    return tzname[daylightName ? 1 : 0];
}

int32_t PlatformZoneOffset() {
    CGlobalLockGuard guard;
    tzset();
    return static_cast<int32_t>(timezone);
}

int32_t PlatformDaylightFlag() {
    CGlobalLockGuard guard;
    tzset();
    return daylight;
}

void SetRtcSetter(RtcSetter setter) {
    g_rtcSetter.store(setter);
}

void SetRtcFromTm(const struct tm* record) {
    RtcSetter setter = g_rtcSetter.load();
    if (setter && record)
        setter(record);
}
