/*
 * Keeps the user accounts in one shared list and derives from it the rights of sessions and
 * requests. Readers take the list through GetUserList under the global lock and search it after
 * the lock is released, while writers put a whole new list in its place. A terminal session starts
 * with the default identity, LoginUser gives it an account's once CheckAttempt has accepted the
 * password, and EndTerminalSession takes it back. An index is valid only for the list it was found
 * in, and 0 and 1 have special meanings.
 */
#include "foundation/users/access_list.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/audit_hooks.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"
#include "foundation/stream/text_encoding.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/time/zor_time.h"
#include "foundation/users/access_list_internal.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Never destroyed: sessions still ending while the program exits read it after static
// destructors have run.
CZorArray<UserRecord>& g_list = *new CZorArray<UserRecord>;
int32_t g_listSetting = 0;

uint32_t WallSeconds() {
    return KSGetTime();
}
// The cast comes before the division, so a tick count that has gone negative still gives a
// positive number of seconds.
uint32_t TickSeconds() {
    return static_cast<uint32_t>(KSGetTicks()) / 1000;
}

std::atomic<AccessListClock> g_wall{&WallSeconds};
std::atomic<AccessListClock> g_tick{&TickSeconds};

// The scrambler's key for position i; 7 bits, so the wire form stays 7-bit.
uint8_t ScrambleKey(int i) {
    // Position 0 gives 0x35, 1 gives 0x50, 2 gives 0x6B, and 3 gives 0x86, which the mask cuts to
    // 0x06.
    return static_cast<uint8_t>((0x35 + 0x1B * i) & 0x7F);
}

// A stray character counts as digit 0.
int HexValue(char c) {
    int value = HexDigitValue(c);
    return value < 0 ? 0 : value;
}

// Keeps at most size - 1 characters and fills the rest with zeros, so the result is terminated and
// nothing of a longer earlier text remains. A null source gives an empty text.
void CopyText(char* to, int size, const char* from) {
    size_t n = from ? strnlen(from, static_cast<size_t>(size - 1)) : 0;
    memcpy(to, from ? from : "", n);
    memset(to + n, 0, static_cast<size_t>(size) - n);
}

// The index of the entry of a type whose name field holds `name`, or -1; an
// empty name is nobody's entry.
int FindEntry(const CZorArray<UserRecord>& list, uint8_t type, const char* name) {
    if (!name || !*name)
        return -1;
    // The first match wins when a name occurs twice. The comparison is case-sensitive and takes in
    // the terminator, so a mere prefix of a name does not match.
    for (int i = 0; i < list.GetSize(); ++i)
        if (list[i].type == type && strncmp(list[i].name, name, sizeof list[i].name) == 0)
            return i;
    return -1;
}

} // namespace

uint32_t AccessWallSeconds() {
    return g_wall.load()();
}
uint32_t AccessTickSeconds() {
    return g_tick.load()();
}

// A null clock restores the built-in one, so the stored pointers can be called without a check.
void SetAccessListClocks(AccessListClock wall, AccessListClock tick) {
    g_wall.store(wall ? wall : &WallSeconds);
    g_tick.store(tick ? tick : &TickSeconds);
}

CZorArray<UserRecord> GetUserList() {
    CGlobalLockGuard guard;
    return g_list;
}

int32_t GetAccessListSetting() {
    CGlobalLockGuard guard;
    return g_listSetting;
}

// Leaves the setting and the upload staging alone, unlike SetUserList. A caller that already holds
// the old list goes on using it.
void ReplaceUserList(const CZorArray<UserRecord>& list) {
    CGlobalLockGuard guard;
    g_list = list;
}

void SetAccessListSetting(int32_t value) {
    CGlobalLockGuard guard;
    g_listSetting = value;
}

void SetUserList(const CZorArray<UserRecord>& list, int32_t setting) {
    {
        // List and setting change under one lock, so nobody holding it sees the new one beside the
        // old.
        CGlobalLockGuard guard;
        g_list = list;
        g_listSetting = setting;
    }
    ResetUploadStaging();
}

// Every bit of the mask must be held, so a mask of 0 passes for any session. A null session has no
// rights.
bool HasAccessRights(const TMState* session, uint32_t mask) {
    return session && (session->rights & mask) == mask;
}

int ReadTextField(CZorIStream& stream, char* out, int maxChars, char delimiter, bool* overlong) {
    int stored = 0;
    if (overlong)
        *overlong = false;
    for (;;) {
        char c;
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1) {
            out[stored] = '\0';
            return 1;
        }
        if (c == delimiter)
            break;
        // Characters beyond the limit are still consumed, so the next field starts in the right
        // place: with maxChars 3, "abcde" and the delimiter store "abc" and return 0.
        if (stored < maxChars)
            out[stored++] = c;
        else if (overlong)
            *overlong = true;
    }
    out[stored] = '\0';
    return 0;
}

bool LoadAccessListFrom(CZorIStream& stream) {
    uint32_t version = static_cast<uint32_t>(-11);
    // Checked before anything is stored; the shared list is replaced only at the end, once the
    // records have been read.
    if (stream.ReadUInt(&version) != 0 || version != kAccessListVersion)
        return false;
    int32_t setting = 0;
    unsigned char count = 0;
    stream.ReadInt(&setting);
    stream.ReadUChar(&count);
    CZorArray<UserRecord> list(count);
    if (count > 0 && list.GetSize() != count)
        return false;
    if (count > 0)
        memset(list.GetData(), 0, sizeof(UserRecord) * count);
    int read = 0;
    for (; read < count; ++read) {
        UserRecord& r = list[read];
        // The limits are the field sizes less one for the terminator. A field that ends without
        // its '\r' makes the whole record count as damaged.
        if (stream.ReadUInt(&r.rights) != 0 || stream.ReadUChar(&r.type) != 0 ||
            ReadTextField(stream, r.name, 20, '\r', nullptr) != 0 ||
            ReadTextField(stream, r.description, 39, '\r', nullptr) != 0 ||
            ReadTextField(stream, r.password, 20, '\r', nullptr) != 0)
            break;
    }
    // The record that failed is dropped whole and those before it stay: with a count of 5 and a
    // failure in the third, read is 2 and two users remain.
    if (read < count) {
        memset(&list[read], 0, sizeof(UserRecord));
        list.Resize(read, true);
    }
    SetUserList(list, setting);
    return true;
}

int SaveAccessListTo(CZorOStream& stream) {
    CZorArray<UserRecord> list = GetUserList();
    int count = 0;
    // Counted ahead of the records because the count precedes them in the file; it must skip the
    // same empty records as the writing loop below.
    for (int i = 0; i < list.GetSize(); ++i)
        if (list[i].type != USER_EMPTY)
            ++count;
    // A count the file's byte cannot hold would silently drop users.
    if (count > kMaxUsers)
        return -2;
    int r = stream.WriteUInt(kAccessListVersion);
    r |= stream.WriteInt(GetAccessListSetting());
    r |= stream.WriteUChar(static_cast<unsigned char>(count));
    for (int i = 0; i < list.GetSize() && r == 0; ++i) {
        const UserRecord& u = list[i];
        if (u.type == USER_EMPTY)
            continue;
        r |= stream.WriteUInt(u.rights);
        r |= stream.WriteUChar(u.type);
        r |= stream.Write(u.name, static_cast<int>(strnlen(u.name, 20)));
        r |= stream.PutChar('\r');
        r |= stream.Write(u.description, static_cast<int>(strnlen(u.description, 39)));
        r |= stream.PutChar('\r');
        r |= stream.Write(u.password, static_cast<int>(strnlen(u.password, 20)));
        r |= stream.PutChar('\r');
    }
    return r;
}

int FindNamedUser(const CZorArray<UserRecord>& list, const char* name) {
    return FindEntry(list, USER_NAMED, name);
}

int FindIpEntry(const CZorArray<UserRecord>& list, const char* address) {
    return FindEntry(list, USER_IP_ENTRY, address);
}

namespace {

// The session's rights (and, while nobody is logged in, the default user's name) by the list as it
// is now. A logged-in account that is no longer listed leaves the session with the default identity.
void ApplyIdentity(TMState* session, const CZorArray<UserRecord>& list) {
    // Without a default user there is no access control. A logged-in session keeps its name here,
    // and only the default identity's is cleared.
    if (list.GetSize() < 2) {
        session->rights = ALL_RIGHTS;
        if (session->defaultIdentity)
            session->userName[0] = '\0';
        return;
    }
    if (!session->defaultIdentity) {
        const int i = FindNamedUser(list, session->userName);
        // The default user's record does not count as a login, so a session under that name falls
        // back to the default identity.
        if (i >= 0 && i != 1) {
            session->rights = list[i].rights;
            return;
        }
        session->defaultIdentity = 1;
        session->description[0] = '\0';
    }
    CopyText(session->userName, sizeof session->userName, list[1].name);
    uint32_t peer = session->port ? session->port->GetPeerAddress() : 0;
    uint8_t b[4];
    memcpy(b, &peer, 4); // network order: first octet first
    char address[16];
    snprintf(address, sizeof address, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    // An entry for the peer's address replaces only the default rights; the name shown stays the
    // default user's. A session without a port is looked up as 0.0.0.0.
    int ip = FindIpEntry(list, address);
    session->rights = list[ip >= 0 ? ip : 1].rights;
}

} // namespace

int BeginTerminalSession(TMState* session) {
    if (!session)
        return 0;
    session->description[0] = '\0';
    // Set before ApplyIdentity, which would otherwise look for the account of the previous login
    // and keep its rights.
    session->defaultIdentity = 1;
    session->settingsChanged = 0;
    ApplyIdentity(session, GetUserList());
    return 0;
}

void RefreshSessionRights(TMState* session) {
    if (session)
        ApplyIdentity(session, GetUserList());
}

int EndTerminalSession(TMState* session) {
    if (!session)
        return 0;
    // Logged before the reset, which overwrites the user name that the audit entry needs.
    if (!session->defaultIdentity)
        AuditLogLogout(session);
    return BeginTerminalSession(session);
}

// Returns 0 when accepted, 1 for an unknown name and 2 for a wrong password; the rights are
// written only with 0. A null name asks for the default user's rights, and check false skips the
// password.
int CheckUserPassword(const char* name, const char* password, bool check, uint32_t* rights) {
    CZorArray<UserRecord> list = GetUserList();
    uint32_t dummy;
    if (!rights)
        rights = &dummy;
    if (list.GetSize() == 0) {
        *rights = ALL_RIGHTS;
        return 0;
    }
    if (!name) {
        *rights = list.GetSize() < 2 ? ALL_RIGHTS : list[1].rights;
        return 0;
    }
    int i = FindNamedUser(list, name);
    if (i < 0)
        return 1;
    if (check && strncmp(list[i].password, password ? password : "", sizeof list[i].password) != 0)
        return 2;
    *rights = list[i].rights;
    return 0;
}

int CheckDefaultRights(uint32_t mask) {
    CZorArray<UserRecord> list = GetUserList();
    if (list.GetSize() == 0)
        return 4;
    // One common bit is enough here, whereas HasAccessRights wants the whole mask.
    if (list.GetSize() < 2 || (list[1].rights & mask) != 0)
        return 0;
    return 3;
}

bool GetUserPassword(const char* name, char* out) {
    CZorArray<UserRecord> list = GetUserList();
    int i = FindNamedUser(list, name);
    if (i < 0)
        return true;
    if (out)
        CopyText(out, 21, list[i].password);
    return false;
}

bool CheckPasswordMatches(const char* name, const char* password) {
    CZorArray<UserRecord> list = GetUserList();
    int i = FindNamedUser(list, name);
    if (i >= 0)
        return strncmp(list[i].password, password ? password : "", sizeof list[i].password) == 0;
    // Only an empty list lets the empty name sign: with even one record an account may
    // exist whose password an empty name would otherwise bypass.
    return (!name || !*name) && list.GetSize() == 0;
}

// An exclusive or with the position's key, so applying it again restores 7-bit text: 'A' (0x41) at
// position 0 becomes 0x74, at position 1 0x11. out needs n + 1 bytes.
void ScramblePassword(char* out, const char* text, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>((static_cast<uint8_t>(text[i]) ^ ScrambleKey(i)) & 0x7F);
    out[n > 0 ? n : 0] = '\0';
}

void UnscramblePassword(char* out, const uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>((bytes[i] ^ ScrambleKey(i)) & 0x7F);
    out[n > 0 ? n : 0] = '\0';
}

int WriteScrambledPasswordHex(const char* password, CZorOStream* stream) {
    if (!stream)
        return -2;
    int n = password ? static_cast<int>(strnlen(password, 20)) : 0;
    char scrambled[21];
    ScramblePassword(scrambled, password ? password : "", n);
    int r = 0;
    // Goes by the length and not by a terminator, since a scrambled byte can be 0: '5' (0x35) in
    // the first position meets the key 0x35.
    for (int i = 0; i < n; ++i)
        r |= stream->WriteHexBytes(&scrambled[i], 1);
    return r;
}

int ReadScrambledPasswordHex(CZorIStream* stream, char* out, char delimiter) {
    out[0] = '\0';
    if (!stream)
        return -2;
    char digits[42];
    int r = ReadTextField(*stream, digits, 41, delimiter, nullptr);
    // At most 41 digits give 20 bytes, which fills bytes and leaves room for the terminator in
    // out. What arrived before an early end of the stream is decoded too, and r reports the end.
    int n = static_cast<int>(strlen(digits)) / 2; // an odd last digit is ignored
    uint8_t bytes[20];
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
    UnscramblePassword(out, bytes, n);
    return r;
}

namespace {

bool MatchesStored(const char* stored, const void* context) {
    const char* password = static_cast<const char*>(context);
    return strncmp(stored, password ? password : "", sizeof UserRecord::password) == 0;
}

// The lock-out and failure count live in the account's record, so every protocol shares them.
int CheckAttemptWith(CZorArray<UserRecord>& list, int index, PasswordMatcher matches, const void* context) {
    uint32_t now = AccessWallSeconds();
    char stored[sizeof UserRecord::password];
    {
        CGlobalLockGuard guard;
        UserRecord& u = list[index];
        // A lock-out from a failure at second 1000 ends at 1060: an attempt at 1059 is refused
        // without being counted, one at 1060 starts again from zero failures.
        if (u.lockoutEnd != 0) {
            if (now < u.lockoutEnd)
                return ATTEMPT_LOCKED_OUT;
            u.lockoutEnd = 0;
            u.failures = 0;
        }
        memcpy(stored, u.password, sizeof stored); // a password change writes in place
    }
    stored[sizeof stored - 1] = '\0';
    // The matcher runs on the copy with the lock released, so a slow one does not hold up other
    // users of the global lock.
    const bool matched = matches(stored, context);
    CGlobalLockGuard guard;
    UserRecord& u = list[index];
    if (!matched) {
        // The count before the increment is compared, so the third failure in a row (2 >= 2) sets
        // the lock-out.
        if (u.failures++ >= kLockoutFailures - 1)
            u.lockoutEnd = now + kLockoutSeconds;
        return ATTEMPT_WRONG;
    }
    u.failures = 0;
    return ATTEMPT_OK;
}

} // namespace

int CheckAttempt(CZorArray<UserRecord>& list, int index, const char* password) {
    return CheckAttemptWith(list, index, MatchesStored, password);
}

int CheckAccountAttempt(const char* name, PasswordMatcher matches, const void* context, uint32_t* rights) {
    CZorArray<UserRecord> list = GetUserList();
    if (list.GetSize() == 0) {
        *rights = ALL_RIGHTS;
        return ATTEMPT_OK;
    }
    const int i = FindNamedUser(list, name);
    if (i < 0)
        return ATTEMPT_WRONG;
    const int attempt = CheckAttemptWith(list, i, matches, context);
    // The rights are left untouched unless the attempt succeeds.
    if (attempt == ATTEMPT_OK)
        *rights = list[i].rights;
    return attempt;
}

uint32_t LoginUser(TMState* session, const char* name, const char* password, const char* text) {
    if (!session->defaultIdentity)
        return LOGIN_ALREADY;
    CZorArray<UserRecord> list = GetUserList();
    int i = FindNamedUser(list, name);
    uint32_t outcome = LOGIN_REFUSED;
    // The default user is turned away before any password check, so no failure is counted on its
    // record.
    if (i >= 0 && i != 1) {
        int attempt = CheckAttempt(list, i, password);
        if (attempt == ATTEMPT_LOCKED_OUT)
            return LOGIN_LOCKED_OUT;
        if (attempt == ATTEMPT_OK) {
            const UserRecord& u = list[i];
            int audit = AuditLogLogin(session->sessionNumber, u.name, u.description, text);
            // The session is changed only after the login has been logged. A logger that is
            // switched off does not block anyone, and account 0 gets in even when logging fails.
            if (audit != 0 && audit != AUDIT_LOGGER_OFF && i != 0) {
                outcome = LOGIN_AUDIT_FAILED;
            } else {
                session->rights = u.rights;
                CopyText(session->userName, sizeof session->userName, u.name);
                CopyText(session->description, sizeof session->description, u.description);
                session->defaultIdentity = 0;
                return LOGIN_OK;
            }
        }
    }
    AuditLogUnsuccessfulLogin(session->sessionNumber, name);
    return outcome;
}
