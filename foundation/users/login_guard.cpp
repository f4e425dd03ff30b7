#include "foundation/users/login_guard.h"

#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "foundation/users/access_list_internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

void SleepUnlessShuttingDown(int32_t ms) {
    for (int32_t left = ms; left > 0 && !KSIsShuttingDown(); left -= 100)
        KSSleep(left < 100 ? left : 100);
}

std::atomic<LoginPauseFunction> g_pause{&SleepUnlessShuttingDown};

bool MatchesPlain(const char* stored, const void* context) {
    const char* password = static_cast<const char*>(context);
    return std::strncmp(stored, password ? password : "", sizeof UserRecord::password) == 0;
}

} // namespace

// Failures in a row from one source address, so that many parallel connections guess no faster than
// one. A check holds its source's turn from before the check until its answer is due, so the checks
// of one source run one after another, a pause apart. busyUntil keeps the part of a pause that a
// worker did not wait: the source's next check waits for it.
struct LoginSourceEntry {
    uint32_t address = 0;
    int failures = 0;
    int32_t lastFailure = 0;
    int32_t busyUntil = 0;
    bool turnTaken = false; // under g_entriesLock
};

namespace {

std::mutex g_entriesLock;
// Signalled when a turn is given back. A flag and a condition rather than a timed mutex: the
// thread checker of our compiler does not see a timed mutex's timed lock.
std::condition_variable g_turnFree;

// Gives the entry's turn back (under g_entriesLock).
void GiveBackTurn(LoginSourceEntry* entry) {
    entry->turnTaken = false;
    g_turnFree.notify_all();
}

LoginSourceEntry* Entries() {
    // Never destroyed: sessions still ending at exit may count a failure after static destruction.
    static LoginSourceEntry* entries = new LoginSourceEntry[kLoginFailureAddresses];
    return entries;
}

// The entry counting the address (under g_entriesLock); with create, an entry without failures (or
// else the one whose last failure is oldest) is taken over for it. Null when there is none, or when
// the one to take over is in use by a check.
LoginSourceEntry* FindEntry(uint32_t address, int32_t now, bool create) {
    LoginSourceEntry* entries = Entries();
    LoginSourceEntry* spare = nullptr;
    for (int i = 0; i < kLoginFailureAddresses; ++i) {
        LoginSourceEntry& e = entries[i];
        if (e.failures > 0 && e.address == address) {
            if (now - e.lastFailure > kLoginFailureMemoryMs)
                e.failures = 0;
            return &e;
        }
        if (!spare ||
            (spare->failures > 0 && (e.failures == 0 || now - e.lastFailure > now - spare->lastFailure)))
            spare = &e;
    }
    if (!create || spare->turnTaken)
        return nullptr;
    spare->address = address;
    spare->failures = 0;
    spare->busyUntil = now;
    return spare;
}

} // namespace

CLoginGuard::CLoginGuard(uint32_t source, uint8_t* connectionFailures, int32_t maxHoldMs)
    : m_source(source), m_connectionFailures(connectionFailures), m_maxHoldMs(maxHoldMs),
      m_start(KSGetTicks()) {}

CLoginGuard::~CLoginGuard() {
    Release();
}

void CLoginGuard::Release() {
    if (m_entry) {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        GiveBackTurn(m_entry);
        m_entry = nullptr;
    }
}

int32_t CLoginGuard::HoldLeft() const {
    if (m_maxHoldMs < 0)
        return INT32_MAX;
    const int32_t left = m_maxHoldMs - (KSGetTicks() - m_start);
    return left > 0 ? left : 0;
}

// Takes the entry's turn within the hold (the whole pause: waited in slices, so that a shutdown is
// not held up by a queue of sessions).
bool CLoginGuard::TakeTurn(LoginSourceEntry* entry) {
    std::unique_lock<std::mutex> lock(g_entriesLock);
    const auto free = [entry] { return !entry->turnTaken; };
    if (m_maxHoldMs >= 0) {
        if (!g_turnFree.wait_for(lock, std::chrono::milliseconds(HoldLeft()), free))
            return false;
    } else {
        while (!g_turnFree.wait_for(lock, std::chrono::milliseconds(100), free))
            if (KSIsShuttingDown())
                return false;
    }
    entry->turnTaken = true;
    return true;
}

bool CLoginGuard::Begin() {
    m_start = KSGetTicks();
    if (m_source == 0)
        return true;
    LoginSourceEntry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        entry = FindEntry(m_source, m_start, false);
    }
    // A source without failures is checked at once: successful logins never wait.
    if (!entry)
        return true;
    if (!TakeTurn(entry))
        return false;
    int32_t rest = 0;
    {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        if (entry->address != m_source || entry->failures == 0) {
            // Taken over, or cleared by a success meanwhile: nothing to wait for.
            GiveBackTurn(entry);
            return true;
        }
        rest = entry->busyUntil - KSGetTicks();
    }
    const int32_t longest = LoginFailurePauseMs(kLoginFailurePauseDoublings + 1);
    if (rest > longest)
        rest = longest;
    // The rest of the source's last pause: only the one request holding the turn waits it.
    m_entry = entry;
    if (rest > 0)
        SleepUnlessShuttingDown(rest);
    return !KSIsShuttingDown();
}

void CLoginGuard::Succeeded() {
    if (m_connectionFailures)
        *m_connectionFailures = 0;
    if (m_source != 0) {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        if (LoginSourceEntry* entry = FindEntry(m_source, KSGetTicks(), false))
            entry->failures = 0;
    }
    Release();
}

void CLoginGuard::Failed() {
    int connection = 0;
    if (m_connectionFailures) {
        if (*m_connectionFailures < 255)
            ++*m_connectionFailures;
        connection = *m_connectionFailures;
    }
    int source = 0;
    LoginSourceEntry* entry = m_entry;
    if (m_source != 0) {
        // Counted where it is found or made, so that parallel first failures share one entry.
        std::lock_guard<std::mutex> guard(g_entriesLock);
        if (!entry)
            entry = FindEntry(m_source, KSGetTicks(), true);
        if (entry) {
            if (entry->failures < 255)
                ++entry->failures;
            entry->lastFailure = KSGetTicks();
            source = entry->failures;
        }
    }
    // A first failure takes its source's turn now: its pause runs before any other check.
    if (entry && !m_entry && TakeTurn(entry)) {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        if (entry->address == m_source)
            m_entry = entry;
        else
            GiveBackTurn(entry);
    }
    const int32_t pause = LoginFailurePauseMs(connection > source ? connection : source);
    const int32_t held = m_maxHoldMs < 0 || pause <= m_maxHoldMs ? pause : m_maxHoldMs;
    g_pause.load()(held);
    if (m_entry) {
        std::lock_guard<std::mutex> guard(g_entriesLock);
        m_entry->busyUntil = KSGetTicks() + (pause - held);
    }
    Release();
}

int32_t LoginFailurePauseMs(int failuresInARow) {
    if (failuresInARow <= 0)
        return 0;
    const int doublings =
        failuresInARow - 1 < kLoginFailurePauseDoublings ? failuresInARow - 1 : kLoginFailurePauseDoublings;
    return kLoginFailurePauseMs << doublings;
}

void ForgetLoginFailureAddresses() {
    std::lock_guard<std::mutex> guard(g_entriesLock);
    LoginSourceEntry* entries = Entries();
    for (int i = 0; i < kLoginFailureAddresses; ++i) {
        entries[i].failures = 0;
        entries[i].busyUntil = 0;
    }
}

void SetLoginPauseFunction(LoginPauseFunction pause) {
    g_pause.store(pause ? pause : &SleepUnlessShuttingDown);
}

uint32_t GuardedPasswordCheck(uint32_t source, uint8_t* connectionFailures, const char* name,
                              PasswordMatcher matches, const void* context, uint32_t* rights) {
    CLoginGuard guard(source, connectionFailures, kLoginWorkerHoldMs);
    // Not checked, so not counted: the source is still paying for its last failure.
    if (!guard.Begin())
        return LOGIN_REFUSED;
    const int attempt = CheckAccountAttempt(name, matches, context, rights);
    if (attempt == ATTEMPT_OK) {
        guard.Succeeded();
        return LOGIN_OK;
    }
    guard.Failed();
    return attempt == ATTEMPT_LOCKED_OUT ? LOGIN_LOCKED_OUT : LOGIN_REFUSED;
}

uint32_t GuardedPasswordCheck(uint32_t source, uint8_t* connectionFailures, const char* name,
                              const char* password, uint32_t* rights) {
    return GuardedPasswordCheck(source, connectionFailures, name, MatchesPlain, password, rights);
}
