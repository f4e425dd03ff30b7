/*
 * Keeps the web server's authentication mode and enabled flag in one static object, loads and
 * saves them through a small versioned file, and starts or stops the HTTP server to match. At
 * start-up InitWebServer loads the settings and starts the server when enabled; later
 * WebSettingsCommand changes the same object from a terminal session. The enabled flag is the
 * stored wish, the running flag the actual state.
 */
#include "web/web_server_module.h"

#include "web/auth/web_auth.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/vfs/vfs.h"

#include "comms/terminal/system_terminal.h"
#include "foundation/filestream/file_stream.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/save_registry.h"
#include "foundation/users/access_list.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netdb.h>
#include <string>
#include <unistd.h>

namespace {

// Both hooks stay null until their setter is called. Each caller loads the pointer once into a
// local, so a change between the test and the call does no harm.
std::atomic<int (*)(TMState*)> g_ftpSettingsCommand{nullptr};
std::atomic<void (*)()> g_serverStarted{nullptr};
std::atomic<uint16_t> g_port{WEB_SERVER_PORT};
// Written and read under KSLock, since a reader could otherwise see a half-copied address.
char g_serverAddress[180] = {};

} // namespace

PROGRAM_LINK("SetFtpSettingsCommand", g_ftpSettingsCommand.load());
PROGRAM_LINK("SetWebServerStartedHook", g_serverStarted.load());
PROGRAM_LINK("SetVfsBuiltInRegistration", HasVfsBuiltInRegistration());
PROGRAM_LINK("SetWebPostRunner", HasWebPostRunner());
PROGRAM_LINK("SetWebSoapActionHandler", HasWebSoapActionHandler());

void InitWebServerStep() {
    InitWebServer();
}

CWebServerModule::CBGCallback::~CBGCallback() {
    RemoveServiceCallback(this);
}

int CWebServerModule::CBGCallback::WriteStatus(CZorOStream* stream) {
    stream->WriteUChar(WEB_SERVICE_CODE);
    stream->WriteBool(m_running.load());
    return stream->GetState();
}

CWebServerModule::CBGCallback& GetWebServerModule() {
    static CWebServerModule::CBGCallback module;
    return module;
}

bool WebUsesDigestAuth() {
    return GetWebServerModule().m_authMode == WEB_AUTH_DIGEST;
}

std::string WebServerAddressText() {
    KSLock();
    // The string copies the buffer while the lock is held, so a later Start cannot change what the
    // caller got. A stopped server gives an empty text.
    std::string text = GetWebServerModule().m_running ? g_serverAddress : "";
    KSUnlock();
    return text;
}

bool CWebServerModule::LoadSettings() {
    CZorIFStream file;
    if (!file.Open(WEB_SETTINGS_FILE))
        return true;
    uint32_t version = 0;
    file.ReadUInt(&version);
    // A file that reads well but has another version is no stream error: the result is false and
    // the settings keep their values.
    if (version != WEB_SETTINGS_VERSION || file.HasFailed() || !file.IsGood())
        return !file.IsGood();
    int32_t mode = 0;
    unsigned char enabled = 0;
    file.ReadInt(&mode);
    file.ReadUChar(&enabled);
    // The values go through locals and are stored together, so a file that ends early changes
    // neither setting.
    if (file.IsGood()) {
        GetWebServerModule().m_authMode = mode;
        GetWebServerModule().m_enabled = enabled != 0;
    }
    return !file.IsGood();
}

bool CWebServerModule::SaveSettings() {
    CZorOFStream file;
    if (!file.Open(WEB_SETTINGS_FILE))
        return false;
    const CBGCallback& module = GetWebServerModule();
    file.WriteUInt(WEB_SETTINGS_VERSION);
    file.WriteInt(module.m_authMode);
    file.WriteUChar(module.m_enabled.load() ? 1 : 0);
    // The stream state is taken before closing and the close result is checked on its own, so a
    // failure in either is reported.
    const bool failed = !file.IsGood();
    return file.Close() != 0 || failed;
}

int CWebServerModule::Start() {
    CBGCallback& module = GetWebServerModule();
    // The wish is stored before anything can fail, so it stays enabled even when the server does
    // not start.
    module.m_enabled = true;
    SaveSettings();
    if (module.m_running)
        return 0;
    if (StartHttpServer(g_port.load(), WebRequestCallback) == HTTP_ERR_INIT_FAILED)
        return 1;
    // A name lookup can take long, so it finishes before the lock is taken. When it fails the
    // address is empty, but the server still counts as running.
    char address[180] = {};
    if (GetLocalHostAddress(address, sizeof address) != 0)
        address[0] = '\0';
    KSLock();
    std::memcpy(g_serverAddress, address, sizeof address);
    module.m_running = true;
    KSUnlock();
    // Called after the lock is released and with m_running set, so the hook already sees a started
    // server.
    if (void (*started)() = g_serverStarted.load())
        started();
    return 0;
}

int CWebServerModule::Stop() {
    CBGCallback& module = GetWebServerModule();
    module.m_enabled = false;
    SaveSettings();
    // When this fails, m_running stays true although the enabled flag is already cleared.
    if (StopHttpServer() == HTTP_ERR_INIT_FAILED)
        return 1;
    KSLock();
    module.m_running = false;
    KSUnlock();
    return 0;
}

int GetLocalHostAddress(char* buffer, int size) {
    // One byte more than gethostname may fill, and zeroed, so a name cut at 200 characters is
    // still terminated.
    char name[201] = {};
    if (gethostname(name, 200) != 0)
        return -200;
    hostent host{};
    char scratch[1024];
    int error = 0;
    hostent* found = KSGetHostByName(name, &host, scratch, sizeof scratch, &error);
    // A length of 4 admits IPv4 only, which the four-byte copy below depends on.
    if (!found || !found->h_addr_list || !found->h_addr_list[0] || found->h_length != 4)
        return -200;
    uint32_t address = 0;
    std::memcpy(&address, found->h_addr_list[0], 4);
    char text[32] = {};
    if (!KSInetNtoa(address, text, sizeof text))
        return -200;
    // The terminator needs a byte too: a text of 12 characters needs a size of at least 13.
    if (!buffer || static_cast<int>(std::strlen(text)) >= size)
        return -101;
    std::strcpy(buffer, text);
    return 0;
}

int SaveWebSettingsHook() {
    return CWebServerModule::SaveSettings() ? 1 : 0;
}

int InitWebServer() {
    // A fresh camera gets its document root.
    CDirCursor root;
    root.EnsureDirectory(WEB_DOCUMENT_ROOT, false);
    // Must come before Start, which saves the settings at once and would overwrite the stored mode
    // with the default.
    CWebServerModule::LoadSettings();
    if (GetWebServerModule().m_enabled)
        CWebServerModule::Start();
    AddServiceCallback(&GetWebServerModule());
    InitVfs();
    return RegisterSaveHook(SaveWebSettingsHook);
}

int WebSettingsCommand(TMState* session) {
    if (!session)
        return TERM_STATUS_BAD_REQUEST;
    CMsgStream* in = session->request;
    switch (StreamReadByte(in)) {
    case 'S':
        break;
    case 'F': {
        int (*ftp)(TMState*) = g_ftpSettingsCommand.load();
        return ftp ? ftp(session) : TERM_STATUS_UNKNOWN;
    }
    default:
        return TERM_STATUS_UNKNOWN;
    }
    CWebServerModule::CBGCallback& module = GetWebServerModule();
    switch (StreamReadByte(in)) {
    case 'Q':
        StreamWriteInt(session->reply, module.m_authMode);
        session->reply->WriteBool(module.m_enabled.load());
        MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, 10000);
        return TERM_STATUS_DONE;
    case 'S': {
        if (!HasAccessRights(session, RIGHT_SETTINGS))
            return TERM_STATUS_NOT_PERMITTED;
        int32_t mode = 0;
        bool enabled = false;
        // Both values are read before either is applied, so a truncated request changes nothing.
        if (in->ReadInt(&mode) != 0 || in->ReadBool(&enabled) != 0)
            return TERM_STATUS_BAD_REQUEST;
        int status = TERM_STATUS_DONE;
        if (enabled != module.m_enabled) {
            session->settingsChanged = 1;
            status = enabled ? CWebServerModule::Start() : CWebServerModule::Stop();
            module.m_enabled = enabled;
        }
        // A new mode changes only memory and the session's flag here; the save hook writes it to
        // the file.
        if (mode != module.m_authMode) {
            session->settingsChanged = 1;
            module.m_authMode = mode;
        }
        return status;
    }
    default:
        return TERM_STATUS_UNKNOWN;
    }
}

void SetWebServerStartedHook(void (*hook)()) {
    g_serverStarted.store(hook);
}

void SetFtpSettingsCommand(int (*command)(TMState* session)) {
    g_ftpSettingsCommand.store(command);
}

// Takes effect at the next real start, because Start returns early while the server is running.
void SetWebServerPort(uint16_t port) {
    g_port.store(port);
}
