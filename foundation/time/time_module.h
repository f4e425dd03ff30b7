// CZorTimeModule: the time-zone and SNTP settings kept in "REAL_TIME_DATA.rtd",
// the link to the SNTP client, and the terminal command 't'.
#pragma once

#include "foundation/hooks/sntp_hooks.h"
#include "foundation/os/ks_os.h"

#include <atomic>
#include <cstdint>

class CZorIStream;
class CZorOStream;
struct TMState;

// Name of a zone and its offset in seconds (44 bytes, stored as they are).
struct TimeZoneRecord {
    char name[40];
    int32_t offset;
};
static_assert(sizeof(TimeZoneRecord) == 44);

// One daylight change in the forms of the POSIX TZ variable: 'J' day n (1..365,
// 29 February never counted) in date[0], or 'M' month, week (5 the last), day of
// week; 0 for no rule. 28 bytes, stored as they are.
struct DaylightRule {
    uint8_t type;
    uint8_t pad[3];
    int32_t date[3];
    int32_t hour;
    int32_t minute;
    int32_t second;
};
static_assert(sizeof(DaylightRule) == 28);

struct SNTPSettings {
    uint32_t serverAddress;
    uint8_t enabled;
    uint8_t secondFlag; // reported, never changed by a command
    uint8_t reserved[2];
};
static_assert(sizeof(SNTPSettings) == 8);

class CZorTimeModule : public CSNTPEventListener {
public:
    static constexpr uint32_t kFileStamp = 0x20040625;
    static constexpr const char* kFileName = "REAL_TIME_DATA.rtd";
    // Bytes after the stamp; all raw, little-endian as the host writes them.
    static constexpr int kRecordBytes = 284;

    CZorTimeModule() = default;
    ~CZorTimeModule() override;

    // Creates the lock, reads the file, joins the SNTP client and starts it
    // when enabled. Stops the program when the lock cannot be made.
    void Load();
    // 0, the open error, or the first failed write.
    int Save();

    // Settings from a stream whose stamp the caller has read: a null stream or
    // a stamp other than kFileStamp, or a short record, gives the defaults.
    void LoadFrom(CZorIStream* stream, uint32_t stamp);
    // The stamp and the record; 0 or the first failed write.
    int SaveTo(CZorOStream& stream);

    // Makes the module's lock once; false when none can be made.
    bool EnsureLock();
    // Joins the SNTP client and starts it when enabled.
    void StartSNTPIfEnabled();

    void OnTimeSynchronised() override { m_timeAccurate.store(1); }

    int HandleCommand(TMState* session);

    bool IsTimeAccurate() const { return m_timeAccurate.load() != 0; }
    const TimeZoneRecord& GetZone(int index) const { return m_zones[index & 1]; }
    const DaylightRule& GetRule(int index) const { return m_rules[index & 1]; }
    const SNTPSettings& GetSNTPSettings() const { return m_sntp; }
    int32_t GetDaylightValue() const { return m_daylightValue; }

private:
    void SetDefaults();
    int GetCommand(TMState* session);
    int SNTPCommand(TMState* session);
    int SetCommand(TMState* session);
    int ConsoleCommand(TMState* session);
    // Size of the next console token (its length - 1); the token is in m_token.
    int ReadToken(CZorIStream* in, const char* stops);
    void PrintStatus(CZorOStream* out);
    int SetDate(TMState* session);
    int SetZones(TMState* session);
    void SettingsChanged(TMState* session);

    CKSSemaphore m_lock{false};
    bool m_hasLock = false;
    std::atomic<uint8_t> m_timeAccurate{0};
    SNTPSettings m_sntp{};
    uint8_t m_reserved[128]{};
    int32_t m_daylightValue = 0;
    TimeZoneRecord m_zones[2]{};
    DaylightRule m_rules[2]{};
    // The rules as handed to the platform (which ignores them here).
    DaylightRule m_platformRules[2]{};
    char m_token[81]{};
};

CZorTimeModule& GetTimeModule();
// Loads the module and registers its save hook; called once at start-up.
void InitTimeModule();
// The terminal command 't'.
int TimeModuleCommand(TMState* session);
