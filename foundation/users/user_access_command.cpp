// The terminal command 'A': log in and out, change a password, query and
// upload the user list, read and set the list setting.
#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/audit_hooks.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"
#include "foundation/users/access_list_internal.h"

#include <cstring>

namespace {

// Serves one request of terminal command 'A'. UserAccessCommand reads a letter and passes the
// session to a handler, which reads its fields from the request stream. The handler's return code
// tells whether the command was carried out, while data and password outcomes travel in the reply.
// Logins and password changes run inside a CLoginGuard, which must hear the outcome before the
// reply is written. List uploads span several requests and gather in g_upload, shared by all
// sessions under its lock, until the last record arrives and the staged list replaces the user
// list.
constexpr int kReplyTimeoutMs = 2000;

// Return codes of the command itself. A wrong password is not among them: the handler returns
// kDone and the reply carries the outcome.
enum : int {
    kDone = 0,
    kMalformed = 1,
    kNoAccess = 2,
    kRefused = 3,
    kCouldNotSave = 4,
    kBadArgument = 6,
    kBusy = 7,
};

// Outcomes of a password change.
enum : uint32_t { CHANGE_OK = 0, CHANGE_UNKNOWN = 1, CHANGE_WRONG_PASSWORD = 2 };

// UPLOAD_COMPLETE lasts only from the last record until UploadCommand collects the list in the
// same request; an 'I' arriving in between is answered kBusy.
enum { UPLOAD_IDLE = 0, UPLOAD_RECEIVING = 1, UPLOAD_COMPLETE = 2 };

// The list being uploaded, record by record, by one session.
struct UploadStaging {
    // Guards every other field here, so IsOwner too must be called with it held.
    CKSSpinLock lock;
    CZorArray<UserRecord> records;
    int state = UPLOAD_IDLE;
    int expected = 0;
    int received = 0;
    uint32_t lastStep = 0;
    // Only the session that began an upload may add to it or cancel it.
    const TMState* owner = nullptr;
    // Compared along with the pointer, so a TMState in use under another session number does not
    // pass for the owner.
    int32_t ownerNumber = -1;
};

UploadStaging g_upload;

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

void Reply(TMState* session) {
    MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs);
}

// Without a port the address is 0, which the guard takes as unknown; then only the session's own
// failure count applies.
uint32_t PeerOf(const TMState* session) {
    return session->port ? session->port->GetPeerAddress() : 0;
}

bool IsOwner(const TMState* session) {
    return g_upload.owner == session && g_upload.ownerNumber == session->sessionNumber;
}

// Returns a CHANGE_ value or LOGIN_LOCKED_OUT, so the outcome in the reply draws on both sets.
// *saved turns false only when the password was changed but the list could not be saved.
uint32_t ChangePassword(TMState* session, const char* name, const char* oldPassword, const char* newPassword,
                        bool* saved) {
    *saved = true;
    CZorArray<UserRecord> list = GetUserList();
    int i = FindNamedUser(list, name);
    // Entry 1 is answered like an unknown name: its password cannot be changed by this command.
    if (i < 0 || i == 1)
        return CHANGE_UNKNOWN;
    // The old password is the proof, so guessing it is limited as a login is.
    int attempt = CheckAttempt(list, i, oldPassword);
    if (attempt == ATTEMPT_LOCKED_OUT)
        return LOGIN_LOCKED_OUT;
    if (attempt != ATTEMPT_OK)
        return CHANGE_WRONG_PASSWORD;
    {
        // QueryCommand copies records under this guard too, so it does not pick up a half-written
        // password.
        CGlobalLockGuard guard;
        char* field = list[i].password;
        size_t n = strnlen(newPassword, 20);
        memcpy(field, newPassword, n);
        // n is at most 20, so at least one zero ends the field and nothing of a longer old
        // password remains. A 5-character password is followed by 16 zeros.
        memset(field + n, 0, 21 - n);
    }
    *saved = SaveAccessList();
    session->settingsChanged = 1;
    return CHANGE_OK;
}

int ChangePasswordCommand(TMState* session) {
    CMsgStream* in = session->request;
    char name[22], oldPassword[21], newPassword[21];
    // A request that cannot be read returns before the guard exists: it counts as no failure and
    // gets no reply.
    if (ReadTextField(*in, name, 21, '\t', nullptr) != 0 ||
        ReadScrambledPasswordHex(in, oldPassword, '\t') != 0 ||
        ReadScrambledPasswordHex(in, newPassword, '\t') != 0)
        return kMalformed;
    bool saved = true;
    // The old password is checked as a login's is: in the source's turn, slowed after failures.
    CLoginGuard guard(PeerOf(session), &session->loginFailures, kLoginHoldWholePause);
    // Stands as the answer when Begin gives no turn, so the client sees a wrong password although
    // none was checked.
    uint32_t outcome = CHANGE_WRONG_PASSWORD;
    if (guard.Begin())
        outcome = ChangePassword(session, name, oldPassword, newPassword, &saved);
    // An unknown name and a locked account count as failures too, just as a wrong password does.
    // Failed runs before the reply is written because its pause is what delays the answer.
    if (outcome == CHANGE_OK)
        guard.Succeeded();
    else
        guard.Failed();
    StreamWriteUInt(session->reply, outcome);
    StreamWriteUChar(session->reply, saved ? 1 : 0);
    Reply(session);
    return kDone;
}

void LoginReply(TMState* session, const char* name, const char* password, const char* text) {
    // Stays the answer when the session has already left its default identity; no password is
    // checked and no failure counted.
    uint32_t outcome = LOGIN_ALREADY;
    if (session->defaultIdentity) {
        // Guessing a password over the network must take years, not seconds: every failed attempt
        // delays its answer and its source's next check. The account lock-out applies on top.
        CLoginGuard guard(PeerOf(session), &session->loginFailures, kLoginHoldWholePause);
        outcome = guard.Begin() ? LoginUser(session, name, password, text) : LOGIN_REFUSED;
        // LOGIN_AUDIT_FAILED reports neither success nor failure to the guard, so it is not held
        // against the source as a wrong guess.
        if (outcome == LOGIN_OK)
            guard.Succeeded();
        else if (outcome != LOGIN_AUDIT_FAILED)
            guard.Failed();
    }
    StreamWriteUInt(session->reply, outcome);
    // Sent whatever the outcome, so after a refusal the client sees the rights and description the
    // session still has.
    StreamWriteUInt(session->reply, session->rights);
    StreamWriteString(session->reply, session->description);
    Reply(session);
}

int LoginCommand(TMState* session) {
    CMsgStream* in = session->request;
    // One character more than a stored name holds, so that a longer name
    // never matches by its first 20 characters.
    char name[22], password[21], text[256];
    text[0] = '\0';
    ReadTextField(*in, name, 21, '\t', nullptr);
    ReadScrambledPasswordHex(in, password, '\t');
    // The text is optional: with at most one byte left it stays empty.
    if (in->Available() > 1)
        ReadTextField(*in, text, sizeof text - 1, '\r', nullptr);
    LoginReply(session, name, password, text);
    return kDone;
}

// Takes the password unscrambled. A space ends the name here, so a name containing one has to log
// in with 'L'.
int PlainLoginCommand(TMState* session) {
    CMsgStream* in = session->request;
    char name[22], password[22];
    ReadTextField(*in, name, 21, ' ', nullptr);
    ReadTextField(*in, password, 21, '\r', nullptr);
    LoginReply(session, name, password, "");
    return kDone;
}

int LogoutCommand(TMState* session) {
    EndTerminalSession(session);
    // Read after the session has ended, so the reply shows the rights and name that remain, not
    // those given up.
    StreamWriteUInt(session->reply, session->rights);
    StreamWriteString(session->reply, session->userName);
    Reply(session);
    return kDone;
}

// Sends one message per entry in use, in list order. Empty entries are skipped without a trace, so
// a message's position is not the entry's index.
int QueryCommand(TMState* session) {
    if (!HasAccessRights(session, RIGHT_SETTINGS))
        return kNoAccess;
    CZorArray<UserRecord> list = GetUserList();
    CMsgStream* out = session->reply;
    for (int i = 0; i < list.GetSize(); ++i) {
        // A local copy lets the lock go before the send, which may take up to kReplyTimeoutMs.
        UserRecord u;
        {
            CGlobalLockGuard guard; // a password change writes in place
            u = list[i];
        }
        if (u.type == USER_EMPTY)
            continue;
        StreamWriteUChar(out, u.type);
        StreamWriteUInt(out, u.rights);
        StreamWriteString(out, u.name);
        StreamPutByte(out, '\t');
        StreamWriteString(out, u.description);
        StreamPutByte(out, '\t');
        WriteScrambledPasswordHex(u.password, out);
        // Stops at the first failed send, or each remaining entry could wait out the timeout in
        // turn.
        if (MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
            break;
    }
    return kDone;
}

int ReadUploadRecord(CMsgStream* in, UserRecord* r) {
    memset(r, 0, sizeof *r);
    bool longName = false, longDescription = false;
    if (in->ReadUChar(&r->type) != 0 || in->ReadUInt(&r->rights) != 0 ||
        ReadTextField(*in, r->name, 20, '\t', &longName) != 0 ||
        ReadTextField(*in, r->description, 39, '\t', &longDescription) != 0 ||
        ReadScrambledPasswordHex(in, r->password, '\r') != 0)
        return kBadArgument;
    // An overlong name refuses the record, since its shortened form could be another account's
    // name. An overlong description is accepted.
    if (r->type > USER_IP_ENTRY || longName)
        return kBadArgument;
    return kDone;
}

// Runs one step: 'I' begins an upload with its record count, 'A' adds a record, 'C' cancels. Only
// the owner may add or cancel, but any session with the right may begin anew once an upload has
// stalled.
int UploadStep(TMState* session, int sub) {
    CMsgStream* in = session->request;
    switch (sub) {
    case 'I': {
        uint32_t count = 0;
        if (in->ReadUInt(&count) != 0 || count < 2 || count > static_cast<uint32_t>(kMaxUsers))
            return kBadArgument;
        uint32_t now = AccessTickSeconds();
        g_upload.lock.Lock();
        bool stalled = g_upload.state == UPLOAD_RECEIVING && now - g_upload.lastStep > kUploadStallSeconds;
        // The owner gets kBusy as well if it sends a second 'I' without cancelling first.
        if (g_upload.state != UPLOAD_IDLE && !stalled) {
            g_upload.lock.Unlock();
            return kBusy;
        }
        CZorArray<UserRecord> fresh(static_cast<int>(count));
        // A size other than the one asked for means the array could not be made. Going idle also
        // gives up a stalled upload that was being taken over.
        if (fresh.GetSize() != static_cast<int>(count)) {
            g_upload.state = UPLOAD_IDLE;
            g_upload.lock.Unlock();
            return kRefused;
        }
        memset(fresh.GetData(), 0, sizeof(UserRecord) * count);
        g_upload.records = fresh;
        g_upload.received = 0;
        g_upload.expected = static_cast<int>(count);
        g_upload.state = UPLOAD_RECEIVING;
        g_upload.lastStep = now;
        g_upload.owner = session;
        g_upload.ownerNumber = session->sessionNumber;
        g_upload.lock.Unlock();
        return kDone;
    }
    case 'A': {
        UserRecord r;
        // Parsed before locking, so the spin lock is not held while the stream is read. A read
        // error is reported only if the state and owner are right; it leaves the count alone, so
        // the record can be sent again.
        int read = ReadUploadRecord(in, &r);
        g_upload.lock.Lock();
        int result = kDone;
        if (g_upload.state != UPLOAD_RECEIVING)
            result = kMalformed;
        else if (!IsOwner(session))
            result = kBusy;
        else if (read != kDone)
            result = read;
        if (result == kDone) {
            // The index stays below expected because the last record ends the receiving state.
            // With a count of 3 the records go to 0, 1 and 2, and a fourth 'A' is refused.
            g_upload.records[g_upload.received++] = r;
            g_upload.lastStep = AccessTickSeconds();
            if (g_upload.received >= g_upload.expected)
                g_upload.state = UPLOAD_COMPLETE;
        }
        g_upload.lock.Unlock();
        return result;
    }
    case 'C': {
        g_upload.lock.Lock();
        int result = kDone;
        // Cancelling when nothing is being received is no error.
        if (g_upload.state == UPLOAD_RECEIVING) {
            if (IsOwner(session)) {
                g_upload.state = UPLOAD_IDLE;
                g_upload.records.Release();
            } else {
                result = kBusy;
            }
        }
        g_upload.lock.Unlock();
        return result;
    }
    default:
        return kMalformed;
    }
}

int UploadCommand(TMState* session) {
    if (!HasAccessRights(session, RIGHT_SETTINGS))
        return kNoAccess;
    int result = UploadStep(session, StreamReadByte(session->request));
    if (result != kDone)
        return result;
    g_upload.lock.Lock();
    bool complete = g_upload.state == UPLOAD_COMPLETE && IsOwner(session);
    CZorArray<UserRecord> list;
    // Taking the list and going idle under one lock hold means it is installed once, and another
    // upload can begin while this one is being saved.
    if (complete) {
        list = g_upload.records;
        g_upload.records.Release();
        g_upload.state = UPLOAD_IDLE;
        g_upload.owner = nullptr;
    }
    g_upload.lock.Unlock();
    if (!complete)
        return kDone;
    // Done after unlocking, so sessions waiting on the spin lock do not spin through a save.
    // kCouldNotSave comes after the replacement and does not undo it.
    ReplaceUserList(list);
    session->settingsChanged = 1;
    return SaveAccessList() ? kDone : kCouldNotSave;
}

int SettingCommand(TMState* session) {
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    // Reading the setting needs no right and sends a reply; setting it needs RIGHT_SETTINGS and
    // answers by return code alone.
    case 'G':
        StreamWriteInt(session->reply, GetAccessListSetting());
        Reply(session);
        return kDone;
    case 'S': {
        if (!HasAccessRights(session, RIGHT_SETTINGS))
            return kNoAccess;
        int32_t value = 0;
        if (in->ReadInt(&value) != 0)
            return kBadArgument;
        // An unchanged value is neither saved nor marked as a change.
        if (value == GetAccessListSetting())
            return kDone;
        SetAccessListSetting(value);
        session->settingsChanged = 1;
        return SaveAccessList() ? kDone : kCouldNotSave;
    }
    default:
        return kMalformed;
    }
}

int CurrentUserCommand(TMState* session) {
    CMsgStream* out = session->reply;
    StreamWriteString(out, session->userName);
    StreamPutByte(out, '\t');
    StreamWriteString(out, session->description);
    StreamPutByte(out, '\t');
    StreamWriteUInt(out, session->rights);
    Reply(session);
    return kDone;
}

} // namespace

// Drops an upload whoever owns it. The owner is not told; its next 'A' finds the state idle and
// gets kMalformed.
void ResetUploadStaging() {
    g_upload.lock.Lock();
    g_upload.records.Release();
    g_upload.state = UPLOAD_IDLE;
    g_upload.expected = g_upload.received = 0;
    g_upload.owner = nullptr;
    g_upload.ownerNumber = -1;
    g_upload.lock.Unlock();
}

// Letter case matters: 'L' expects a scrambled password, 'l' a plain one.
int UserAccessCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kMalformed;
    switch (StreamReadByte(session->request)) {
    case 'C':
        return ChangePasswordCommand(session);
    case 'L':
        return LoginCommand(session);
    case 'l':
        return PlainLoginCommand(session);
    case 'O':
        return LogoutCommand(session);
    case 'Q':
        return QueryCommand(session);
    case 'S':
        return UploadCommand(session);
    case 'T':
        return SettingCommand(session);
    case 'U':
        return CurrentUserCommand(session);
    default:
        return kMalformed;
    }
}
