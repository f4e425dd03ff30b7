/*
 * Holds two zone records, two daylight rules and the SNTP settings in one object, moves them to
 * and from a fixed-size record, and reads or changes them on terminal commands. HandleCommand
 * takes the module lock, reads one character and passes the session on: a space leads to the
 * console words, a letter to the get, SNTP or set requests. Handlers parse session->request, write
 * to session->reply and return a result code. The console words share m_token, which the next
 * ReadToken may overwrite. EnsureLock must have succeeded before commands are served.
 */
#include "foundation/time/time_module.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/time/zor_time.h"
#include "foundation/users/access_list.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLockWaitMs = 1000;
constexpr int kReplyTimeoutMs = 2000;

// kBadSubCommand also reports an SNTP client that is missing or fails to start or stop, and a
// console word refused for lack of access rights.
enum : int {
    kDone = 0,
    kBadSubCommand = 1,
    kNoAccess = 2,
    kCouldNotSave = 4,
    kBadArgument = 6,
    kBusy = 7,
};

// Replies go to the session's peer when it has one, otherwise to its own port.
CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

// Lowest byte first: 0x20040625 is laid down as 25 06 04 20. GetLE32 is the exact inverse.
void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The stored record is raw memory in the host's order, which is little-endian;
// it is packed field by field so the layout never depends on the compiler.
void PackZone(uint8_t* p, const TimeZoneRecord& z) {
    memcpy(p, z.name, sizeof z.name);
    PutLE32(p + 40, static_cast<uint32_t>(z.offset));
}

void UnpackZone(const uint8_t* p, TimeZoneRecord& z) {
    memcpy(z.name, p, sizeof z.name);
    z.offset = static_cast<int32_t>(GetLE32(p + 40));
}

void PackRule(uint8_t* p, const DaylightRule& r) {
    // The type takes one byte and three zero bytes, so the six integers start at offset 4 and end
    // at 28, the size of a stored rule.
    p[0] = r.type;
    p[1] = p[2] = p[3] = 0;
    const int32_t v[6] = {r.date[0], r.date[1], r.date[2], r.hour, r.minute, r.second};
    for (int i = 0; i < 6; ++i)
        PutLE32(p + 4 + 4 * i, static_cast<uint32_t>(v[i]));
}

void UnpackRule(const uint8_t* p, DaylightRule& r) {
    // Clears the padding too, which is not taken from the record.
    r = DaylightRule{};
    r.type = p[0];
    int32_t v[6];
    for (int i = 0; i < 6; ++i)
        v[i] = static_cast<int32_t>(GetLE32(p + 4 + 4 * i));
    r.date[0] = v[0];
    r.date[1] = v[1];
    r.date[2] = v[2];
    r.hour = v[3];
    r.minute = v[4];
    r.second = v[5];
}

// Two decimal digits of an operator's date; -1 when either is not a digit.
int DigitPair(const char* p) {
    // The second character is looked at only when the first is a digit, so a string ending after
    // one character is not read past its NUL. The casts keep negative char values out of isdigit,
    // which is undefined for them.
    if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])))
        return -1;
    return 10 * (p[0] - '0') + (p[1] - '0');
}

// "h[:m[:s]]" into seconds; false when the hours are missing or minutes or
// seconds are negative.
bool ParseOffset(const char* text, int32_t* seconds) {
    // Fields that the text leaves out stay 0: "5:30" fills two of them and gives (5 * 60 + 30) *
    // 60 = 19800 seconds. The sum is formed in 64 bits before it is narrowed.
    int h = 0, m = 0, s = 0;
    if (sscanf(text, "%d:%d:%d", &h, &m, &s) < 1 || m < 0 || s < 0)
        return false;
    *seconds = static_cast<int32_t>((static_cast<int64_t>(h) * 60 + m) * 60 + s);
    return true;
}

} // namespace

CZorTimeModule::~CZorTimeModule() = default;

void CZorTimeModule::SetDefaults() {
    memset(m_zones, 0, sizeof m_zones);
    memset(m_rules, 0, sizeof m_rules);
    memset(m_reserved, 0, sizeof m_reserved);
    m_daylightValue = 0;
    m_sntp = SNTPSettings{};
}

void CZorTimeModule::LoadFrom(CZorIStream* stream, uint32_t stamp) {
    uint8_t record[kRecordBytes];
    // The stream is read only after the pointer and the stamp have passed, and a short read counts
    // as a failure. The members are not touched before this test, so the result is either a whole
    // record or the defaults, not a mixture.
    if (!stream || stamp != kFileStamp || stream->Read(record, kRecordBytes) != 0 ||
        stream->GetLastCount() != kRecordBytes) {
        SetDefaults();
        return;
    }
    // Offsets follow from the sizes: two zones of 44 bytes end at 88, two rules of 28 at 144, the
    // SNTP settings at 152, the 128 reserved bytes at 280 and the daylight value at 284, which is
    // kRecordBytes. SaveTo uses the same offsets, so a change here has to be made there too.
    UnpackZone(record, m_zones[0]);
    UnpackZone(record + 44, m_zones[1]);
    UnpackRule(record + 88, m_rules[0]);
    UnpackRule(record + 116, m_rules[1]);
    m_sntp.serverAddress = GetLE32(record + 144);
    m_sntp.enabled = record[148];
    m_sntp.secondFlag = record[149];
    m_sntp.reserved[0] = record[150];
    m_sntp.reserved[1] = record[151];
    memcpy(m_reserved, record + 152, sizeof m_reserved);
    m_daylightValue = static_cast<int32_t>(GetLE32(record + 280));
}

int CZorTimeModule::SaveTo(CZorOStream& stream) {
    uint8_t record[kRecordBytes];
    PackZone(record, m_zones[0]);
    PackZone(record + 44, m_zones[1]);
    PackRule(record + 88, m_rules[0]);
    PackRule(record + 116, m_rules[1]);
    PutLE32(record + 144, m_sntp.serverAddress);
    record[148] = m_sntp.enabled;
    record[149] = m_sntp.secondFlag;
    record[150] = m_sntp.reserved[0];
    record[151] = m_sntp.reserved[1];
    // The reserved bytes are written back as they were loaded, so their content survives a load
    // and save.
    memcpy(record + 152, m_reserved, sizeof m_reserved);
    PutLE32(record + 280, static_cast<uint32_t>(m_daylightValue));
    // The stamp goes first because the reader takes it from the stream before it calls LoadFrom
    // for the record.
    int r = stream.WriteUIntBinary(kFileStamp);
    if (r != 0)
        return r;
    return stream.Write(record, kRecordBytes);
}

bool CZorTimeModule::EnsureLock() {
    // Create is tried only while there is no lock, so repeated calls are harmless and a failed
    // attempt can be repeated.
    if (!m_hasLock && m_lock.Create() == 0)
        m_hasLock = true;
    return m_hasLock;
}

void CZorTimeModule::StartSNTPIfEnabled() {
    ISNTPClient* client = GetSNTPClient();
    if (!client)
        return;
    client->RegisterStatus();
    // Joined even when SNTP is disabled, so that a client started later by the 'E' request still
    // reports synchronisation to OnTimeSynchronised.
    client->AddListener(this);
    if (m_sntp.enabled) {
        client->SetServerAddress(m_sntp.serverAddress);
        client->Start(0, 0);
    }
}

void CZorTimeModule::SettingsChanged(TMState* session) {
    session->settingsChanged = 1;
}

int CZorTimeModule::HandleCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kBadSubCommand;
    // Waits at most kLockWaitMs, then answers kBusy instead of blocking the terminal. The same
    // answer is given while the lock has not been created.
    if (!m_hasLock || m_lock.LockTimeout(kLockWaitMs) != 0)
        return kBusy;
    int result;
    // The handlers run with the lock held and come back here, so their early returns still reach
    // Unlock. A handler added here must return rather than release the lock itself.
    switch (StreamReadByte(session->request)) {
    case ' ':
        result = ConsoleCommand(session);
        break;
    case 'G':
        result = GetCommand(session);
        break;
    case 'N':
        result = SNTPCommand(session);
        break;
    case 'S':
        result = SetCommand(session);
        break;
    default:
        result = kBadSubCommand;
        break;
    }
    m_lock.Unlock();
    return result;
}

int CZorTimeModule::GetCommand(TMState* session) {
    CMsgStream* out = session->reply;
    // An unknown letter returns before MsgStreamSendReply, so only the code tells the caller about
    // it.
    switch (StreamReadByte(session->request)) {
    case 'T':
        StreamWriteUInt(out, KSGetTime());
        break;
    case 'Z':
        StreamWriteInt(out, m_daylightValue);
        StreamWriteInt(out, PlatformDaylightFlag());
        break;
    default:
        return kBadSubCommand;
    }
    MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
    return kDone;
}

int CZorTimeModule::SNTPCommand(TMState* session) {
    CMsgStream* in = session->request;
    CMsgStream* out = session->reply;
    ISNTPClient* client = GetSNTPClient();
    int sub = StreamReadByte(in);
    // The query is answered before the access check, so a session without the right can still read
    // the settings.
    if (sub == 'Q') {
        StreamWriteUChar(out, m_sntp.enabled);
        StreamWriteUChar(out, m_sntp.secondFlag);
        StreamWriteUInt(out, m_sntp.serverAddress);
        // The reply varies in length: a running client gives a 1 followed by its synchronised
        // flag, a stopped or missing one gives a single 0.
        if (client && client->IsRunning()) {
            StreamWriteUChar(out, 1);
            StreamWriteUChar(out, client->IsSynchronised() ? 1 : 0);
        } else {
            StreamWriteUChar(out, 0);
        }
        MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
        return kDone;
    }
    if (!HasAccessRights(session, 0x0001))
        return kNoAccess;

    // Changes are made to a copy, so that the comparison below can tell whether anything differs
    // from the stored settings and needs saving.
    SNTPSettings wanted = m_sntp;
    int result = kDone;
    switch (sub) {
    case 'A': {
        uint32_t address = 0;
        if (in->ReadUInt(&address) != 0)
            return kBadArgument;
        if (client)
            client->SetServerAddress(address);
        wanted.serverAddress = address;
        break;
    }
    case 'D':
        wanted.enabled = 0;
        // A client that fails to stop changes the result code only; the setting still becomes
        // disabled and is saved.
        if (client && client->IsRunning() && client->Stop() != 0)
            result = kBadSubCommand;
        break;
    case 'E':
        wanted.enabled = 1;
        if (!client) {
            result = kBadSubCommand; // no client to start
        } else if (!client->IsRunning()) {
            // The stored address is handed over before Start, as StartSNTPIfEnabled does. A client
            // that is already running is left alone.
            client->SetServerAddress(m_sntp.serverAddress);
            if (client->Start(0, 0) != 0)
                result = kBadSubCommand;
        }
        break;
    default:
        return kBadArgument;
    }
    // Repeating a request that changes nothing neither marks the session nor writes the file. When
    // both the client and Save fail, the client's code is the one returned.
    if (wanted.enabled != m_sntp.enabled || wanted.secondFlag != m_sntp.secondFlag ||
        wanted.serverAddress != m_sntp.serverAddress) {
        m_sntp = wanted;
        SettingsChanged(session);
        if (Save() != 0 && result == kDone)
            result = kCouldNotSave;
    }
    return result;
}

int CZorTimeModule::SetCommand(TMState* session) {
    if (!HasAccessRights(session, 0x0001))
        return kNoAccess;
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    case 'N': {
        unsigned char index = 0;
        if (in->ReadUChar(&index) != 0 || index > 1)
            return kBadArgument;
        char name[40];
        in->ReadUntilChar(name, sizeof name, '\r');
        // The field is NUL-padded; a 39-character name still ends in a NUL.
        memset(m_zones[index].name, 0, sizeof m_zones[index].name);
        memcpy(m_zones[index].name, name, strlen(name));
        break;
    }
    case 'T': {
        uint32_t seconds = 0;
        if (in->ReadUInt(&seconds) != 0)
            return kBadArgument;
        // Returns without Save because the clock is not part of the stored record.
        KSSetSystemTime(seconds);
        return kDone;
    }
    case 'Z': {
        int32_t offsetMinutes = 0, daylightValue = 0;
        if (in->ReadInt(&offsetMinutes) != 0 || in->ReadInt(&daylightValue) != 0)
            return kBadArgument;
        DaylightRule rules[2]{};
        // A carriage return in place of the type means that no rules follow. Otherwise exactly two
        // rules are expected, and the first type has already been read here, which is why the loop
        // reads one only for the second.
        int type = StreamReadByte(in);
        bool withRules = type != '\r';
        for (int i = 0; withRules && i < 2; ++i) {
            if (i > 0)
                type = StreamReadByte(in);
            DaylightRule& r = rules[i];
            r.type = static_cast<uint8_t>(type);
            // The type decides how many date numbers follow: one for 'J', three for 'M'. Hour,
            // minute and second come after them in both forms.
            if (type == 'J') {
                if (in->ReadInt(&r.date[0]) != 0)
                    return kBadArgument;
            } else if (type == 'M') {
                if (in->ReadInt(&r.date[0]) != 0 || in->ReadInt(&r.date[1]) != 0 ||
                    in->ReadInt(&r.date[2]) != 0)
                    return kBadArgument;
            } else {
                return kBadArgument;
            }
            if (in->ReadInt(&r.hour) != 0 || in->ReadInt(&r.minute) != 0 || in->ReadInt(&r.second) != 0)
                return kBadArgument;
        }
        // Nothing is taken until the whole request has been read.
        KSSetTimeZoneOffset(offsetMinutes * 60);
        m_daylightValue = daylightValue;
        // Without rules in the request the array is still all zero, so this copy clears both
        // stored rules.
        memcpy(m_rules, rules, sizeof m_rules);
        if (withRules) {
            KSEnableDaylightRules(true);
            memcpy(m_platformRules, m_rules, sizeof m_rules);
        } else {
            KSEnableDaylightRules(false);
        }
        break;
    }
    default:
        return kBadArgument;
    }
    SettingsChanged(session);
    return Save() == 0 ? kDone : kCouldNotSave;
}

// Skips leading white space, then collects characters up to a line end, a space, a NUL or one of
// the stops; that ending character is consumed. The result is the length less one: "date" gives 3,
// a single character 0 and an empty token -1, so callers testing for <= 0 treat one character like
// none.
int CZorTimeModule::ReadToken(CZorIStream* in, const char* stops) {
    char c = 0;
    bool have = in->ReadByte(&c) == 0 && in->GetLastCount() == 1;
    while (have && c >= 0 && isspace(static_cast<unsigned char>(c)))
        have = in->ReadByte(&c) == 0 && in->GetLastCount() == 1;
    // Nothing more to read: the previous token stays in the buffer.
    if (!have || c < 0)
        return 0;
    int length = 0;
    while (have && c > 0 && c != '\n' && c != '\r' && c != ' ' && !strchr(stops, c)) {
        m_token[length++] = c;
        // Leaves room for the NUL in the 81 bytes of m_token. The rest of a longer word stays in
        // the stream and becomes the next token.
        if (length == 80)
            break;
        have = in->ReadByte(&c) == 0 && in->GetLastCount() == 1;
    }
    m_token[length] = '\0';
    return length - 1;
}

void CZorTimeModule::PrintStatus(CZorOStream* out) {
    struct tm now;
    // When the conversion fails the cleared fields are printed, which shows as 1900-1-0 and 0-0-0.
    if (!LocalTimeSafe(static_cast<time_t>(KSGetTime()), &now))
        memset(&now, 0, sizeof now);
    StreamWriteString(out, "DATE: ");
    StreamWriteInt(out, now.tm_year + 1900);
    StreamWriteString(out, "-");
    StreamWriteInt(out, now.tm_mon + 1);
    StreamWriteString(out, "-");
    StreamWriteInt(out, now.tm_mday);
    StreamWriteString(out, "\r\n");
    StreamWriteString(out, "TIME: ");
    StreamWriteInt(out, now.tm_hour);
    StreamWriteString(out, "-");
    StreamWriteInt(out, now.tm_min);
    StreamWriteString(out, "-");
    StreamWriteInt(out, now.tm_sec);
    StreamWriteString(out, "\r\n");
    StreamWriteString(out, "TIMEZONE: ");
    StreamWriteString(out, PlatformZoneName(false));
    // Whole hours only: an offset of 19800 seconds prints as 5.
    StreamWriteInt(out, PlatformZoneOffset() / 3600);
    StreamWriteString(out, "\r\n");
    StreamWriteString(out, "System time is ");
    if (!IsTimeAccurate())
        StreamWriteString(out, "not ");
    StreamWriteString(out, "accurate\r\n");
}

int CZorTimeModule::ConsoleCommand(TMState* session) {
    CMsgStream* in = session->request;
    if (ReadToken(in, "") <= 0)
        return kDone;
    // Only the first letters are compared, so a longer word that starts the same way is accepted
    // too. A word that matches none of the three ends in kDone with no output.
    if (strncmp(m_token, "Query", 5) == 0) {
        PrintStatus(session->reply);
        return kDone;
    }
    if (strncmp(m_token, "date", 4) == 0) {
        if (!HasAccessRights(session, 0x0001))
            return kBadSubCommand;
        return SetDate(session);
    }
    if (strncmp(m_token, "setTZ", 5) == 0) {
        if (!HasAccessRights(session, 0x0001))
            return kBadSubCommand;
        return SetZones(session);
    }
    return kDone;
}

int CZorTimeModule::SetDate(TMState* session) {
    CMsgStream* in = session->request;
    // With no argument the word shows the status instead of setting the clock.
    if (ReadToken(in, "") <= 0) {
        PrintStatus(session->reply);
        return kDone;
    }
    const char* t = m_token;
    if (strncmp(t, "-t", 2) == 0) {
        if (ReadToken(in, "") < 1)
            return kBadSubCommand;
        long minutes = strtol(m_token, nullptr, 10);
        m_zones[0].offset = KSSetTimeZoneOffset(static_cast<int32_t>(minutes * 60));
        return kDone;
    }
    struct tm record;
    // Starts from the current local time, so the four-digit form hhmm replaces hour and minute and
    // keeps today's date and the running seconds.
    if (!LocalTimeSafe(static_cast<time_t>(KSGetTime()), &record))
        return kBadSubCommand;
    size_t length = strlen(t);
    int century = -1;
    if (length == 12) {
        // CCYYMMDDhhmm: the century is the first pair; 00 means none given.
        century = DigitPair(t);
        if (century < 0)
            return kBadSubCommand;
        if (century == 0)
            century = -1;
        t += 2;
        length = 10;
    }
    int hour, minute;
    if (length == 4) {
        hour = DigitPair(t);
        minute = DigitPair(t + 2);
    } else if (length == 10) {
        int yy = DigitPair(t);
        int month = DigitPair(t + 2);
        int day = DigitPair(t + 4);
        hour = DigitPair(t + 6);
        minute = DigitPair(t + 8);
        if (yy < 0 || month < 1 || month > 12 || day < 1 || day > 31)
            return kBadSubCommand;
        // tm_year counts from 1900. With century 20 and year 04 this is 2004 - 1900 = 104; without
        // a century, 39 means 2039 and 40 means 1940.
        record.tm_year = (century >= 0 ? century * 100 + yy : (yy < 40 ? 2000 + yy : 1900 + yy)) - 1900;
        record.tm_mon = month - 1;
        record.tm_mday = day;
        record.tm_sec = 0;
    } else {
        return kBadSubCommand;
    }
    // Also catches the -1 that DigitPair returns for a non-digit, in both forms.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return kBadSubCommand;
    record.tm_hour = hour;
    record.tm_min = minute;
    // The operator's time is local; the clock counts UTC in 32 bits, so a date
    // it cannot hold is refused rather than wrapped.
    int64_t seconds = TmToSeconds(&record) + PlatformZoneOffset();
    if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX))
        return kBadSubCommand;
    KSSetSystemTime(static_cast<uint32_t>(seconds));
    // A time set by the operator counts as accurate, just as one from the SNTP client does.
    m_timeAccurate.store(1);
    return kDone;
}

int CZorTimeModule::SetZones(TMState* session) {
    CMsgStream* in = session->request;
    int zonesRead = 0;
    for (int i = 0; i < 2; ++i) {
        if (ReadToken(in, "") <= 0)
            break;
        char name[81];
        // The name is copied out because reading the offset overwrites m_token.
        memcpy(name, m_token, sizeof name);
        if (ReadToken(in, "") <= 0)
            break;
        int32_t offset = 0;
        if (!ParseOffset(m_token, &offset))
            return kBadSubCommand;
        memset(m_zones[i].name, 0, sizeof m_zones[i].name);
        memcpy(m_zones[i].name, name, strnlen(name, sizeof m_zones[i].name));
        m_zones[i].offset = offset;
        ++zonesRead;
    }
    if (zonesRead == 0)
        return kBadSubCommand;
    // Rules are looked for only after two complete zones; with one zone the command ends here and
    // m_rules is left alone.
    if (zonesRead == 1)
        return kDone;

    for (int i = 0; i < 2; ++i) {
        // The type is one character, so its token always counts as empty: what
        // matters is whether a token was read at all.
        m_token[0] = '\0';
        ReadToken(in, "");
        char type = m_token[0];
        if (type == '\0')
            return kDone; // no further rules given
        if (type != 'J' && type != 'M')
            return kBadSubCommand;
        DaylightRule rule{};
        rule.type = static_cast<uint8_t>(type);
        // Cleared so that a missing date is not replaced by the type still in the buffer. The date
        // ends at '/' and the time at ',': "M 3.5.0/2:30," gives month 3, week 5, day 0 at
        // 2:30:00.
        m_token[0] = '\0';
        ReadToken(in, "/");
        if (type == 'J')
            rule.date[0] = atoi(m_token);
        else if (sscanf(m_token, "%d.%d.%d", &rule.date[0], &rule.date[1], &rule.date[2]) != 3)
            return kBadSubCommand;
        m_token[0] = '\0';
        ReadToken(in, ",");
        // Without a time the change falls at 2:00:00. Testing m_token rather than the result of
        // ReadToken lets a one-digit hour such as "3" count.
        int h = 2, m = 0, s = 0;
        if (m_token[0] != '\0')
            sscanf(m_token, "%d:%d:%d", &h, &m, &s);
        if (h < 0 && m <= 0)
            return kDone;
        rule.hour = h;
        rule.minute = m;
        rule.second = s;
        // Each rule is stored once it is fully read, so input that ends after the first leaves
        // m_rules[1] as it was.
        m_rules[i] = rule;
    }
    return kDone;
}

CZorTimeModule& GetTimeModule() {
    // Built on the first call; the language guarantees that this happens once even when several
    // threads arrive together.
    static CZorTimeModule module;
    return module;
}

int TimeModuleCommand(TMState* session) {
    return GetTimeModule().HandleCommand(session);
}
