// User accounts and rights: the list kept in "ACCESS_LIST.lst", the identity a
// terminal session starts with, login with lock-out, password checks for the
// web server and audit logger, and the terminal command 'A'.
//
// Record 0 is the first account (it may log in even when the audit logger
// refuses); record 1 is the default user, whose name and rights a session has
// while nobody is logged in, and who cannot be logged into. A list of fewer
// than two records means no access control: every session holds every right.
#pragma once

#include "foundation/base/zor_array.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;
struct TMState;

enum : uint8_t { USER_EMPTY = 0, USER_NAMED = 1, USER_IP_ENTRY = 2 };

struct UserRecord {
    uint32_t lockoutEnd; // seconds since 1970 until which logins are refused; memory only
    int32_t failures;    // consecutive failed attempts; memory only
    uint32_t rights;
    uint8_t type;
    char name[21]; // for an IP entry the dotted decimal address
    char password[21];
    char description[40];
};

// Rights bits tested by the command handlers.
enum : uint32_t {
    RIGHT_SETTINGS = 0x0001, // time, SNTP, user list, servers, the system command
    RIGHT_SHARED_DATA = 0x0008,
    RIGHT_SAVE = 0x0080,
    ALL_RIGHTS = 0xFFFFFFFF,
};

// Login outcomes.
enum : uint32_t {
    LOGIN_OK = 0,
    LOGIN_REFUSED = 3, // unknown user, default user or wrong password
    LOGIN_AUDIT_FAILED = 5,
    LOGIN_ALREADY = 6,
    LOGIN_LOCKED_OUT = 7,
};

constexpr uint32_t kAccessListVersion = 10;
constexpr const char* kAccessListFile = "ACCESS_LIST.lst";
// The file keeps its record count in one byte.
constexpr int kMaxUsers = 255;
// Failures in a row that lock an account, and for how long.
constexpr int kLockoutFailures = 3;
constexpr uint32_t kLockoutSeconds = 60;
constexpr uint32_t kUploadStallSeconds = 60;

bool HasAccessRights(const TMState* session, uint32_t mask);

void InitAccessList();
// Reads the file; a missing or foreign file leaves the list as it is.
bool LoadAccessList();
// True when the file was written completely.
bool SaveAccessList();
// The file's content after its open: false, list untouched, unless the version
// is 10; a damaged record ends the list there.
bool LoadAccessListFrom(CZorIStream& stream);
// 0, or nonzero when a write failed or the list has more records than the file holds.
int SaveAccessListTo(CZorOStream& stream);

// A counted reference to the current list; writers replace the whole list.
CZorArray<UserRecord> GetUserList();
int32_t GetAccessListSetting();

int BeginTerminalSession(TMState* session);
// Recomputes the session's rights from the list as it is now, so that a change of the list (an
// upload, changed rights, a removed account) holds for open sessions from their next request on.
void RefreshSessionRights(TMState* session);
int EndTerminalSession(TMState* session);

int FindNamedUser(const CZorArray<UserRecord>& list, const char* name);
int FindIpEntry(const CZorArray<UserRecord>& list, const char* address);

// For the web server and the audit logger.
int CheckUserPassword(const char* name, const char* password, bool check, uint32_t* rights);
int CheckDefaultRights(uint32_t mask);
// False and the password in out (21 bytes) for a known user; true when there is none.
bool GetUserPassword(const char* name, char* out);
bool CheckPasswordMatches(const char* name, const char* password);

// The wire form of passwords: a keyless, position-dependent 7-bit byte
// transform. out receives n bytes and a NUL.
void ScramblePassword(char* out, const char* text, int n);
void UnscramblePassword(char* out, const uint8_t* bytes, int n);
int WriteScrambledPasswordHex(const char* password, CZorOStream* stream);
// Reads up to the delimiter (at most 41 digits); out holds 21 bytes. 0 when
// the delimiter was found, nonzero when the request ended first.
int ReadScrambledPasswordHex(CZorIStream* stream, char* out, char delimiter);

// The pause before the answer to a failed login or password check: 1 s after the first failure in
// a row on a session, doubling with each further one up to 16 s; a success starts over.
constexpr int32_t kLoginFailurePauseMs = 1000;
constexpr int kLoginFailurePauseDoublings = 4;
// Failures are also counted per source address (this many addresses kept), forgotten after a
// quiet spell; the pause follows the larger count.
constexpr int kLoginFailureAddresses = 64;
constexpr int32_t kLoginFailureMemoryMs = 10 * 60 * 1000;
int32_t LoginFailurePauseMs(int failuresInARow);
// Clears the per-address counts (a fresh start, as after a restart).
void ForgetLoginFailureAddresses();
// How the pause is waited (tests record it); null restores the default, a sleep that ends early
// when the program shuts down. Every protocol's checks pause through the guard of login_guard.h.
using LoginPauseFunction = void (*)(int32_t ms);
void SetLoginPauseFunction(LoginPauseFunction pause);

// Logs the session in; the outcome (LOGIN_*).
uint32_t LoginUser(TMState* session, const char* name, const char* password, const char* text);

// The terminal command 'A'.
int UserAccessCommand(TMState* session);

// Clocks in seconds: the wall clock dates lock-outs, the tick times uploads.
using AccessListClock = uint32_t (*)();
void SetAccessListClocks(AccessListClock wall, AccessListClock tick);
// Replaces the list (start-up and tests); clears the upload staging.
void SetUserList(const CZorArray<UserRecord>& list, int32_t setting);
