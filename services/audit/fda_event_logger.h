// CFDAEventLogger: reports logins, logouts, failed logins, backups, connection starts and custom
// events to a log server as NUL-terminated text records over one outgoing TCP connection, kept up
// by its own thread with a keep-alive every 30 s. Settings in "FDA_LOGGING.log"; the terminal
// command 'F'.
#pragma once

#include "comms/services/service_callback.h"
#include "foundation/hooks/audit_hooks.h"
#include "foundation/os/ks_os.h"
#include "foundation/thread/thread.h"

#include <atomic>
#include <cstdint>
#include <string>

struct TMState;
class CZorIStream;

constexpr const char* FDA_SETTINGS_FILE = "FDA_LOGGING.log";
constexpr uint32_t FDA_SETTINGS_STAMP = 0x20040625;
constexpr uint16_t FDA_DEFAULT_PORT = 50000;
constexpr uint8_t FDA_SERVICE_CODE = 4;
constexpr int32_t kFdaKeepAliveMs = 30000;
constexpr int32_t kFdaReopenMs = 120000;
constexpr int32_t kFdaRetryMs = 1000;
// The connect to the log server is bounded so that a server that never answers is retried.
constexpr int32_t kFdaConnectMs = 5000;
// How often the connection-up waits look whether the device name is known yet.
constexpr int32_t kFdaNameWaitMs = 20;
// A text field of 'F' 'C' longer than this is refused.
constexpr size_t kFdaMaxField = 1024;

enum FdaState : int32_t { FDA_NO_SOCKET = 0, FDA_CONNECTING = 1, FDA_CONNECTED = 2, FDA_STOPPED = 3 };

class CFDAEventLogger : public CThread, public IAuditEventSink {
public:
    class CBGCallback : public CServiceCallback {
    public:
        explicit CBGCallback(CFDAEventLogger& owner) : m_owner(owner) {}
        ~CBGCallback() override;
        int WriteStatus(CZorOStream* stream) override;

    private:
        CFDAEventLogger& m_owner;
    };

    CFDAEventLogger();
    ~CFDAEventLogger() override;

    int Run() override;
    // Starts the thread when enabled, with an address and a port, and not running.
    void Start();
    int SaveSettings();
    int LoadSettings();
    // The settings file's content after its open (for the fuzz entry).
    int LoadSettingsFrom(CZorIStream& stream);

    int LogUserLogin(int32_t session, const char* user, const char* description, const char* comment);
    int LogLoginFailure(int32_t session, const char* name);
    int LogUserLogout(const TMState* session);
    int LogCustomEvent(const char* text, const char* category, const char* type);
    int LogExplicitBackup(const char* text);
    int LogLoggingStopped();
    int LogKeepAlive();
    int LogConnectionUp();
    // Sends the record text and its zero byte in state 2: 0 sent, 2 the send failed (the connection
    // is dropped and the thread woken), 3 stopped, 2 not connected.
    // Sends while the state is sendingState: connected, or for the connection-up record connecting.
    int SendRecord(const std::string& text, int32_t sendingState = FDA_CONNECTED);

    // IAuditEventSink, for the login code.
    int LogLogin(int32_t session, const char* user, const char* description, const char* text) override {
        return LogUserLogin(session, user, description, text);
    }
    int LogUnsuccessfulLogin(int32_t session, const char* name) override {
        return LogLoginFailure(session, name);
    }
    int LogLogout(const TMState* session) override { return LogUserLogout(session); }

    CBGCallback& StatusReporter() { return m_status; }
    int32_t State() const { return m_state.load(); }
    void Wake() { m_wake.Signal(); }

    std::atomic<uint32_t> m_serverAddress{0}; // host byte order
    std::atomic<uint16_t> m_serverPort{FDA_DEFAULT_PORT};
    std::atomic<bool> m_enabled{false};

private:
    bool OpenSocket();
    void CloseSocket();
    bool Connect();
    // Sleeps up to ms, ending early when logging is switched off or the program ends.
    void SleepWhileEnabled(int32_t ms);
    std::string Source();
    void SetSource(const std::string& source);

    CBGCallback m_status{*this};
    std::atomic<int32_t> m_state{FDA_STOPPED};
    int m_socket = -1;
    CKSSpinLock m_sendLock;
    CKSEventCounter m_wake;
    char m_source[13] = {};
};

CFDAEventLogger& GetAuditLogger();
// The start-up step: settings, status reporter, thread, save hook; the hook registration's result.
int InitAuditLogger();
void InitAuditLoggerStep();
// The terminal command letter 'F'; the status byte.
int AuditLoggerCommand(TMState* session);
// Makes the logger the login code's audit sink.
void RegisterAuditEventSink();
