// Wall-clock time: seconds since 1970, thread-safe broken-down conversions,
// the day arithmetic behind operator-entered dates, and the hooks that would
// set a camera's real-time clock and zone. On this platform the clock and the
// zone are the host's, so the setters change nothing of their own.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since 1970 (UTC).
uint32_t KSGetTime();

// Local / UTC broken-down time of the seconds into the caller's record; the
// record, or null when the seconds cannot be converted.
struct tm* LocalTimeSafe(time_t seconds, struct tm* record);
struct tm* GmTimeSafe(time_t seconds, struct tm* record);

// Modified Julian Day of a Gregorian date (month 1..12); 1970-01-01 is 40587.
int32_t DayNumber(int32_t year, int32_t month, int32_t day);
// Seconds since 1970 of a broken-down time taken as UTC.
int64_t TmToSeconds(const struct tm* record);

// Sets the real-time clock from the local time of the seconds; seconds that
// cannot be converted are ignored.
void KSSetSystemTime(uint32_t seconds);
// Returns the offset in effect, seconds west of UTC: the host's.
int32_t KSSetTimeZoneOffset(int32_t seconds);
void KSEnableDaylightRules(bool on);

// The host's zone: standard or daylight name, offset (seconds west of UTC) and
// whether it has daylight rules.
const char* PlatformZoneName(bool daylightName);
int32_t PlatformZoneOffset();
int32_t PlatformDaylightFlag();

// The board that owns a real-time clock registers its setter here; without
// one, setting the clock does nothing (the host keeps its own time).
using RtcSetter = void (*)(const struct tm* record);
void SetRtcSetter(RtcSetter setter);
void SetRtcFromTm(const struct tm* record);
