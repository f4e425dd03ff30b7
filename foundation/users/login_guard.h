// One guard for every password check that comes in from the network: terminal logins and password
// changes, web Basic and Digest credentials, SOAP and FTP logins. Failures count per source address
// (and on the connection, where it has one) and slow that source's next answers down; each
// account's own count locks it after repeated failures, whichever protocol they came by.
#pragma once

#include <cstdint>

struct LoginSourceEntry;

// Waits the whole pause on the calling thread (the terminal's sessions).
constexpr int32_t kLoginHoldWholePause = -1;
// A shared worker (web, SOAP, FTP) waits at most this long for its source's turn, and answers a
// failure after at most this long; the rest of a longer pause is waited by that source's next check.
// So a guessing source occupies at most one worker at a time, and one that goes away none.
constexpr int32_t kLoginWorkerHoldMs = 2000;

class CLoginGuard {
public:
    // source: the peer's IPv4 address in network order, 0 when unknown (then only the connection's
    // own count applies); connectionFailures: that count, or null.
    CLoginGuard(uint32_t source, uint8_t* connectionFailures, int32_t maxHoldMs);
    ~CLoginGuard();
    CLoginGuard(const CLoginGuard&) = delete;
    CLoginGuard& operator=(const CLoginGuard&) = delete;

    // Waits for this source's turn to have a password checked, and then for the rest of its last
    // pause. False when the turn does not come within the hold (another check of the source is
    // pausing): the caller answers as for a wrong password, without checking it.
    bool Begin();
    // The check's outcome. A failure is answered after its pause; a success clears the counts.
    void Failed();
    void Succeeded();

private:
    void Release();
    int32_t HoldLeft() const;
    bool TakeTurn(LoginSourceEntry* entry);

    uint32_t m_source;
    uint8_t* m_connectionFailures;
    int32_t m_maxHoldMs;
    int32_t m_start = 0;
    LoginSourceEntry* m_entry = nullptr; // the source's entry whose turn this guard holds
};

// One password attempt on a named account by a network service, under the guard: LOGIN_OK with
// the account's rights, LOGIN_REFUSED for a wrong password or unknown name (or a turn that did not
// come), LOGIN_LOCKED_OUT. The matcher compares the stored password with what the client proved.
// An empty user list lets everybody in with every right, as the web server's checks do.
using PasswordMatcher = bool (*)(const char* stored, const void* context);
uint32_t GuardedPasswordCheck(uint32_t source, uint8_t* connectionFailures, const char* name,
                              PasswordMatcher matches, const void* context, uint32_t* rights);
// The same for a plain password.
uint32_t GuardedPasswordCheck(uint32_t source, uint8_t* connectionFailures, const char* name,
                              const char* password, uint32_t* rights);
