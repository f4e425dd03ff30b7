/*
 * Sends audit records, each a block of "KEY: value" lines closed by a zero byte, to a log server
 * over one TCP connection. The logger's own thread, in Run, makes the socket, connects, announces
 * the device and then sends keep-alives, while m_state tells the other threads how far it has got.
 * The Log methods build a record on the caller's thread and pass it to SendRecord, which sends
 * only in the expected state. m_sendLock guards the socket and the source text and keeps records
 * whole. A failed send drops the socket and wakes the thread to connect again; the record itself
 * is not queued. Settings must be loaded before Start, which does nothing unless logging is
 * enabled and has an address and a port.
 */
#include "services/audit/fda_event_logger.h"

#include "comms/terminal/system_terminal.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/port/port.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"
#include "foundation/version/mac_address.h"
#include "foundation/version/version_info.h"
#include "inspection/sync/sync_controller.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// A value never starts a line of its own: a name or text holding line ends (a login name is
// whatever the client typed) would otherwise forge record lines.
std::string Clean(const char* value) {
    // Null becomes an empty string. Each line end is replaced by one space, so "a\r\nb" goes out
    // as "a  b" with its length unchanged.
    std::string text = value ? value : "";
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

void Line(std::string& record, const char* key, const std::string& value) {
    record += key;
    record += ": ";
    // Passing the value through c_str also cuts it at its first zero byte, so the zero that closes
    // a record cannot turn up inside one. The key is written as it is and must be a plain literal.
    record += Clean(value.c_str());
    record += '\n';
}

void Line(std::string& record, const char* key, int32_t value) {
    Line(record, key, std::to_string(value));
}

std::string VersionText() {
    char text[400] = {};
    FormatVersionString(text, sizeof text);
    return text;
}

std::string SystemName() {
    char text[400] = {};
    GetSensorName(text, sizeof text);
    return text;
}

int SaveAuditSettingsHook() {
    // Narrows the various error codes of SaveSettings, such as -8, to the 0 or 1 that the hook
    // returns.
    return GetAuditLogger().SaveSettings() == 0 ? 0 : 1;
}

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

// A field of 'F' 'B' and 'F' 'C' up to its TAB; false on a read error, a zero byte or an
// overlong field.
bool ReadTabField(CZorIStream* in, std::string* field) {
    field->clear();
    for (;;) {
        char c = 0;
        if (in->Read(&c, 1) != 0 || in->GetLastCount() != 1)
            return false;
        if (c == '\t')
            return true;
        // The limit is tested before storing: 1024 characters followed by a TAB are accepted, a
        // 1025th character is refused. On false the field may hold a partial text.
        if (c == '\0' || field->size() >= kFdaMaxField)
            return false;
        field->push_back(c);
    }
}

// The password field of 'F' 'B' and 'F' 'C', checked against the session's logged-in user. It is a
// password check from the network like a login's: it counts toward the source's slow-down and the
// account's lock-out, or a session could guess the password here without limit.
bool CheckSessionPassword(TMState* session) {
    char password[21] = {};
    const bool read = ReadScrambledPasswordHex(session->request, password, '\t') == 0;
    uint32_t rights = 0;
    // The guarded check runs only if the field could be read and the session has a user of its
    // own; a session under the default identity is refused outright. The rights the check returns
    // are not used.
    const bool ok = read && !session->defaultIdentity &&
                    GuardedPasswordCheck(session->port ? session->port->GetPeerAddress() : 0,
                                         &session->loginFailures, session->userName, password,
                                         &rights) == LOGIN_OK;
    std::memset(password, 0, sizeof password);
    return ok;
}

} // namespace

CFDAEventLogger::CBGCallback::~CBGCallback() {
    // InitAuditLogger registers this object by address, so it has to leave the callback list
    // before it goes away.
    RemoveServiceCallback(this);
}

int CFDAEventLogger::CBGCallback::WriteStatus(CZorOStream* stream) {
    // The state is read once, so that all the tests below judge the same value while the thread
    // may be changing it.
    const int32_t state = m_owner.State();
    uint8_t code = 3;
    // Tested first, so that switching off shows at once: a connected logger reports 4 from the
    // moment the flag is cleared until its thread ends, and 3 after that.
    if (!m_owner.m_enabled && state != FDA_STOPPED)
        code = 4;
    else if (state == FDA_NO_SOCKET || state == FDA_CONNECTING)
        code = 1;
    else if (state == FDA_CONNECTED)
        code = 2;
    stream->WriteUChar(FDA_SERVICE_CODE);
    stream->WriteUChar(code);
    return stream->GetState();
}

CFDAEventLogger::CFDAEventLogger() {
    // Fills 12 of the 13 bytes; the last stays zero as the terminator. Source therefore gives a
    // full-length text even before the first socket is opened.
    std::memset(m_source, '0', 12);
}

CFDAEventLogger::~CFDAEventLogger() {
    m_enabled = false;
    CloseSocket();
}

std::string CFDAEventLogger::Source() {
    m_sendLock.Lock();
    // Copied under the lock because OpenSocket on the logger thread may be rewriting the text. The
    // Log methods call this while building a record, before SendRecord takes the same lock.
    std::string source = m_source;
    m_sendLock.Unlock();
    return source;
}

void CFDAEventLogger::SetSource(const std::string& source) {
    m_sendLock.Lock();
    std::snprintf(m_source, sizeof m_source, "%s", source.c_str());
    m_sendLock.Unlock();
}

void CFDAEventLogger::Start() {
    if (!m_enabled || m_serverAddress == 0 || m_serverPort == 0 || GetRunState() == RUNNING)
        return;
    // Set before the thread exists, so a record logged right after Start is answered with "not
    // connected" and not "stopped". It is put back if the thread cannot be created.
    m_state = FDA_NO_SOCKET;
    SetName("FDA Event logger");
    if (CThread::Start(8192, 2) < 0)
        m_state = FDA_STOPPED;
}

int CFDAEventLogger::LoadSettingsFrom(CZorIStream& stream) {
    uint32_t stamp = 0;
    if (stream.ReadUInt(&stamp) != 0)
        return -8;
    if (stamp != FDA_SETTINGS_STAMP)
        return -79;
    // The values are read into locals and stored together only after the port has been read, so a
    // file that ends before it leaves the current settings as they were.
    bool enabled = false;
    uint32_t address = 0;
    uint16_t port = 0;
    stream.ReadBool(&enabled);
    stream.ReadUInt(&address);
    const int r = stream.ReadUShort(&port);
    if (r != 0)
        return r;
    m_enabled = enabled;
    m_serverAddress = address;
    m_serverPort = port;
    return 0;
}

int CFDAEventLogger::LoadSettings() {
    CParamFileStream file;
    if (file.Open(FDA_SETTINGS_FILE, CParamFileStream::Reading) != 0)
        return -8;
    const int r = LoadSettingsFrom(file);
    file.Close();
    return r;
}

int CFDAEventLogger::SaveSettings() {
    CParamFileStream file;
    if (file.Open(FDA_SETTINGS_FILE, CParamFileStream::Writing) != 0)
        return -8;
    file.WriteUInt(FDA_SETTINGS_STAMP);
    file.WriteBool(m_enabled.load());
    file.WriteUInt(m_serverAddress.load());
    file.WriteUShort(m_serverPort.load());
    // Taken before Close so that a write error is the one returned, even when closing succeeds.
    const int error = file.GetError();
    const int closed = file.Close();
    return error != 0 ? error : closed;
}

bool CFDAEventLogger::OpenSocket() {
    const int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0)
        return false;
    const int on = 1;
    // In milliseconds. SendRecord holds m_sendLock while it sends, so without this bound a server
    // that stops reading would hold up every thread that logs.
    const int timeout = 1000;
    if (KSSetSockOpt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        KSSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        KSCloseSocket(s);
        return false;
    }
    // The adapter address becomes the SOURCE of the records: six bytes as two hex digits each, 12
    // characters plus the zero byte, which just fills text.
    uint8_t mac[6] = {};
    char text[13] = "000000000000"; // no adapter: zeros
    if (GetMacAddress(0, mac) == 1)
        std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                      mac[5]);
    SetSource(text);
    // The descriptor is published only once its options are set; until here a failure needs to
    // close nothing but the local one.
    m_sendLock.Lock();
    m_socket = s;
    m_sendLock.Unlock();
    return true;
}

void CFDAEventLogger::CloseSocket() {
    m_sendLock.Lock();
    if (m_socket >= 0)
        KSCloseSocket(m_socket);
    // With -1 stored, a second call does nothing and SendRecord refuses to send.
    m_socket = -1;
    m_sendLock.Unlock();
}

bool CFDAEventLogger::Connect() {
    // Only the copy is made under the lock. The connect below can take five seconds, and holding
    // the lock that long would block every caller of Source and SendRecord. Other senders leave
    // the socket alone meanwhile, because the state is not yet connected.
    m_sendLock.Lock();
    const int s = m_socket;
    m_sendLock.Unlock();
    if (s < 0)
        return false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_serverPort.load());
    server.sin_addr.s_addr = htonl(m_serverAddress.load());
    int on = 1;
    // Non-blocking for the connect only, so that the wait is bounded by kFdaConnectMs and not by
    // the system's own connect time-out.
    KSIoctl(s, FIONBIO, &on);
    bool connected = KSConnect(s, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    if (!connected && errno == EINPROGRESS) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval wait{};
        KSMsToTimeval(kFdaConnectMs, &wait);
        int error = 0;
        int length = sizeof error;
        // A socket also turns writable when its connect has failed, so SO_ERROR has to be zero as
        // well before this counts as connected.
        connected = KSSelect(s + 1, nullptr, &writable, nullptr, &wait) == 1 &&
                    KSGetSockOpt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    int off = 0;
    // Back to blocking: a send is then bounded by the socket's send time-out and does not fail as
    // soon as the buffer is full.
    KSIoctl(s, FIONBIO, &off);
    return connected;
}

void CFDAEventLogger::SleepWhileEnabled(int32_t ms) {
    // Sleeps in slices of at most 100 ms and looks at the flags between them: 250 ms becomes 100,
    // 100 and 50. Without the slices, switching off during the two-minute reopen wait would go
    // unnoticed until its end.
    for (int32_t left = ms; left > 0 && m_enabled && !KSIsShuttingDown(); left -= 100)
        KSSleep(left < 100 ? left : 100);
}

int CFDAEventLogger::Run() {
    m_state = FDA_NO_SOCKET;
    while (m_enabled && !KSIsShuttingDown()) {
        switch (m_state.load()) {
        case FDA_NO_SOCKET:
            if (OpenSocket())
                m_state = FDA_CONNECTING;
            else
                SleepWhileEnabled(kFdaReopenMs);
            break;
        case FDA_CONNECTING:
            // The logger starts before the system parameters are read at start-up; the server
            // learns the device name from the connection-up record, so that waits for it.
            while (!IsSensorNameKnown() && m_enabled && !KSIsShuttingDown())
                KSSleep(kFdaNameWaitMs);
            if (!m_enabled || KSIsShuttingDown())
                break;
            if (Connect()) {
                // Other records wait until the connection-up record is out: it must come first.
                int32_t connecting = FDA_CONNECTING;
                // If the send fails, SendRecord has already closed the socket and set
                // FDA_NO_SOCKET, and the next pass opens a new one. The exchange moves to
                // connected only from connecting, so it cannot overwrite a state set in between.
                if (LogConnectionUp() == 0)
                    m_state.compare_exchange_strong(connecting, FDA_CONNECTED);
            } else {
                // A socket whose connect failed is not reused: a fresh one is made for the retry.
                CloseSocket();
                m_state = FDA_NO_SOCKET;
                SleepWhileEnabled(kFdaRetryMs);
            }
            break;
        default:
            // Returns after 30 seconds or on a Wake. The state is looked at again because the wake
            // may come from a failed send, in which case the loop goes straight on to a new
            // socket.
            m_wake.Wait(kFdaKeepAliveMs);
            if (m_state == FDA_CONNECTED)
                LogKeepAlive();
            break;
        }
    }
    // The socket is closed before the state says stopped, so nobody sees a stopped logger that
    // still holds a connection.
    CloseSocket();
    m_state = FDA_STOPPED;
    return 0;
}

int CFDAEventLogger::SendRecord(const std::string& text, int32_t sendingState) {
    m_sendLock.Lock();
    // State and socket are examined under the lock that also covers the failure path below, so a
    // sender cannot pick up a descriptor another sender is just closing.
    const int32_t state = m_state.load();
    if (state != sendingState || m_socket < 0) {
        m_sendLock.Unlock();
        return state == FDA_STOPPED ? 3 : 2;
    }
    const char* at = text.c_str();
    int left = static_cast<int>(text.size()) + 1; // with its zero byte
    bool failed = false;
    // One send may take only part of the record: of 201 bytes it may accept 150, and the loop
    // sends the other 51. The lock is held throughout, so records of different threads do not mix.
    while (left > 0 && !failed) {
        const int n = KSSend(m_socket, at, left, 0);
        failed = n <= 0;
        if (!failed) {
            at += n;
            left -= n;
        }
    }
    if (failed) {
        // Closed directly and not through CloseSocket, which would take the lock already held
        // here.
        KSCloseSocket(m_socket);
        m_socket = -1;
        m_state = FDA_NO_SOCKET;
        // Brings Run out of its keep-alive wait, so the new connection is tried now and not up to
        // 30 seconds later.
        m_wake.Signal();
    }
    m_sendLock.Unlock();
    return failed ? 2 : 0;
}

int CFDAEventLogger::LogConnectionUp() {
    const std::string name = SystemName();
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "ID", "CONNECTION_UP");
    Line(r, "SOURCE", Source());
    Line(r, "SYSTEMNAME", name);
    Line(r, "PARAM", name);
    Line(r, "APPLICATION", VersionText());
    Line(r, "CATEGORY", "COMM");
    Line(r, "SAVESYSTEM", 1);
    // Naming the connecting state lets this record through while records sent with the default are
    // still refused.
    return SendRecord(r, FDA_CONNECTING);
}

int CFDAEventLogger::LogKeepAlive() {
    std::string r;
    Line(r, "MESSAGE", "KeepAlive");
    Line(r, "SOURCE", Source());
    return SendRecord(r);
}

int CFDAEventLogger::LogUserLogin(int32_t session, const char* user, const char* description,
                                  const char* comment) {
    // An early answer that spares building the record. SendRecord tests the state again, since the
    // connection may drop in between.
    const int32_t state = m_state.load();
    if (state == FDA_STOPPED)
        return 3;
    if (state == FDA_NO_SOCKET || state == FDA_CONNECTING)
        return 2;
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "CATEGORY", "AUTHENTICATION");
    Line(r, "ID", "USR_LOGIN");
    Line(r, "SOURCE", Source());
    Line(r, "SESSION_ID", session);
    // Clean is called here for its null handling: a std::string must not be built from a null
    // pointer.
    Line(r, "PARAM", Clean(user));
    // The PARAM lines share one key and differ only by position, so an empty description or
    // comment is sent as a space and its line is not left out.
    Line(r, "PARAM", description && *description ? description : " ");
    Line(r, "PARAM", comment && *comment ? comment : " ");
    return SendRecord(r);
}

int CFDAEventLogger::LogLoginFailure(int32_t session, const char* name) {
    // The codes differ from LogUserLogin: 4 for a missing name, 0 when logging is stopped, 3 when
    // there is no connection. A failure in the send itself still gives the codes of SendRecord.
    if (!name)
        return 4;
    const int32_t state = m_state.load();
    if (state == FDA_STOPPED)
        return 0;
    if (state == FDA_NO_SOCKET || state == FDA_CONNECTING)
        return 3;
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "CATEGORY", "AUTHENTICATION");
    Line(r, "ID", "UNSUCCESSFUL_LOGIN");
    Line(r, "TYPE", "WARNING_TYPE");
    Line(r, "SOURCE", Source());
    Line(r, "SESSION_ID", session);
    Line(r, "PARAM", name);
    return SendRecord(r);
}

int CFDAEventLogger::LogUserLogout(const TMState* session) {
    if (!session)
        return 4;
    const int32_t state = m_state.load();
    if (state == FDA_STOPPED)
        return 0;
    if (state == FDA_NO_SOCKET || state == FDA_CONNECTING)
        return 3;
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "CATEGORY", "AUTHENTICATION");
    Line(r, "ID", "USR_LOGOUT");
    Line(r, "APPLICATION", VersionText());
    // The flag is set by commands that change settings, such as the 'S' branch of
    // AuditLoggerCommand, so the line appears only for a session that changed something.
    if (session->settingsChanged == 1)
        Line(r, "SAVESYSTEM", 1);
    Line(r, "SOURCE", Source());
    Line(r, "SESSION_ID", session->sessionNumber);
    // The length is bounded by the array, so a name that fills it without a zero byte is not read
    // past its end.
    Line(r, "PARAM", std::string(session->userName, strnlen(session->userName, sizeof session->userName)));
    const std::string description(session->description,
                                  strnlen(session->description, sizeof session->description));
    Line(r, "PARAM", description.empty() ? "unspecified_name" : description);
    return SendRecord(r);
}

int CFDAEventLogger::LogLoggingStopped() {
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "ID", "LOGGING_STOPPED");
    Line(r, "TYPE", "WARNING_TYPE");
    Line(r, "SOURCE", Source());
    Line(r, "CATEGORY", "COMM");
    return SendRecord(r);
}

int CFDAEventLogger::LogExplicitBackup(const char* text) {
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "SOURCE", Source());
    Line(r, "CATEGORY", "COMM");
    Line(r, "ID", "EXPLICIT_BACKUP");
    Line(r, "SAVESYSTEM", 1);
    Line(r, "PARAM", text ? text : "");
    Line(r, "APPLICATION", VersionText());
    return SendRecord(r);
}

int CFDAEventLogger::LogCustomEvent(const char* text, const char* category, const char* type) {
    // No text means nothing to report and counts as success.
    if (!text || !*text)
        return 0;
    std::string r;
    Line(r, "MESSAGE", "Event");
    Line(r, "SOURCE", Source());
    Line(r, "CATEGORY", category && *category ? category : "CUSTOM_EVENTS");
    Line(r, "ID", "CUSTOM");
    Line(r, "PARAM", text);
    if (type && *type)
        Line(r, "TYPE", type);
    // Reduced to 0 or 1 because AuditLoggerCommand returns this value as its status.
    return SendRecord(r) == 0 ? 0 : 1;
}

CFDAEventLogger& GetAuditLogger() {
    // Never destroyed: its thread may still be running while the program exits.
    static CFDAEventLogger& logger = *new CFDAEventLogger;
    return logger;
}

int InitAuditLogger() {
    CFDAEventLogger& logger = GetAuditLogger();
    // The result is not needed: without a usable file the logger keeps its initial values,
    // disabled and with address 0, and Start below returns at once. It can still be configured and
    // switched on by command.
    logger.LoadSettings();
    AddServiceCallback(&logger.StatusReporter());
    logger.Start();
    return RegisterSaveHook(SaveAuditSettingsHook);
}

void InitAuditLoggerStep() {
    InitAuditLogger();
}

void RegisterAuditEventSink() {
    SetAuditEventSink(&GetAuditLogger());
}

int AuditLoggerCommand(TMState* session) {
    if (!session || !session->request)
        return TERM_STATUS_BAD_REQUEST;
    CFDAEventLogger& logger = GetAuditLogger();
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    case 'G':
        switch (StreamReadByte(in)) {
        case 'A':
            StreamWriteUInt(session->reply, logger.m_serverAddress.load());
            StreamWriteUShort(session->reply, logger.m_serverPort.load());
            break;
        case 'S':
            StreamWriteUChar(session->reply, logger.m_enabled.load() ? 1 : 0);
            break;
        default:
            return TERM_STATUS_BAD_REQUEST;
        }
        MsgStreamSendReply(session->reply, ReplyPort(session), 2000);
        return TERM_STATUS_DONE;
    case 'S': {
        if (!HasAccessRights(session, RIGHT_SETTINGS))
            return TERM_STATUS_NOT_PERMITTED;
        switch (StreamReadByte(in)) {
        case 'A': {
            uint32_t address = 0;
            uint16_t port = 0;
            // Both values are read before either is stored, so a short request changes nothing.
            // Connect reads them at its next attempt; a connection already open stays as it is.
            if (in->ReadUInt(&address) != 0 || in->ReadUShort(&port) != 0)
                return TERM_STATUS_BAD_REQUEST;
            logger.m_serverAddress = address;
            logger.m_serverPort = port;
            break;
        }
        case 'S': {
            unsigned char value = 0;
            if (in->ReadUChar(&value) != 0 || value > 1)
                return TERM_STATUS_BAD_REQUEST;
            if (value == 1) {
                // The flag comes first because Start refuses while logging is disabled. If the
                // thread is still running, the flag alone keeps its loop going.
                logger.m_enabled = true;
                if (logger.State() == FDA_STOPPED)
                    logger.Start();
            } else {
                logger.m_enabled = false;
                if (logger.State() != FDA_STOPPED) {
                    // Can still go out although the flag is already cleared, because SendRecord
                    // looks only at the state. Wake follows it, so that the thread leaves its wait
                    // and ends.
                    logger.LogLoggingStopped();
                    logger.Wake();
                }
            }
            break;
        }
        default:
            return TERM_STATUS_BAD_REQUEST;
        }
        session->settingsChanged = 1;
        logger.SaveSettings();
        return TERM_STATUS_DONE;
    }
    case 'B': {
        // The outcome travels in the reply, not in the status: 0 sent, 2 password refused, 4
        // saving not permitted, 5 record not sent.
        uint32_t result = 0;
        if (!CheckSessionPassword(session)) {
            result = 2;
        } else {
            unsigned char save = 0;
            in->ReadUChar(&save);
            std::string text;
            // The text is optional. It ends at a zero byte, at a carriage return or after 1024
            // characters; the rest of a longer text is not read.
            if (MsgStreamAvailable(in) > 1) {
                for (int c = StreamReadByte(in); c != 0 && c != '\r' && text.size() < kFdaMaxField;
                     c = StreamReadByte(in))
                    text.push_back(static_cast<char>(c));
            }
            // Probes the connection first, so a logger that cannot send answers 5 before the save
            // permission is even considered.
            if (logger.LogKeepAlive() != 0)
                result = 5;
            else if (save == 1 && !MaySaveSettings())
                result = 4;
            else if (logger.LogExplicitBackup(text.c_str()) != 0)
                result = 5;
        }
        StreamWriteUInt(session->reply, result);
        MsgStreamSendReply(session->reply, ReplyPort(session), 2000);
        return TERM_STATUS_DONE;
    }
    case 'C': {
        if (!CheckSessionPassword(session))
            return TERM_STATUS_BAD_REQUEST;
        std::string text, category, type;
        if (!ReadTabField(in, &text))
            return TERM_STATUS_BAD_REQUEST;
        // Category and type are optional, but each one given must end in a TAB: "text TAB", "text
        // TAB category TAB" or all three. Those left out stay empty, and LogCustomEvent then uses
        // CUSTOM_EVENTS and writes no TYPE line.
        if (MsgStreamAvailable(in) >= 2) {
            if (!ReadTabField(in, &category))
                return TERM_STATUS_BAD_REQUEST;
            if (MsgStreamAvailable(in) > 1 && !ReadTabField(in, &type))
                return TERM_STATUS_BAD_REQUEST;
        }
        return logger.LogCustomEvent(text.c_str(), category.c_str(), type.c_str());
    }
    default:
        return TERM_STATUS_BAD_REQUEST;
    }
}
