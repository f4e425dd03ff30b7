// The FTP server on port 21: its switch and the file "FTPD_PARAMS.def", start and stop, the
// server thread that hands each connection to a session thread, the status reporter, the
// terminal sub-commands 'W' 'F' and the start-up step.
#pragma once

#include "comms/services/service_callback.h"

#include <atomic>
#include <cstdint>

struct TMState;

constexpr const char* FTP_SETTINGS_FILE = "FTPD_PARAMS.def";
constexpr uint32_t FTP_SETTINGS_VERSION = 1;
constexpr uint8_t FTP_SERVICE_CODE = 7;
constexpr uint16_t FTP_SERVER_PORT = 21;
// A control connection idle this long ends; a data connection that cannot be made or that makes no
// progress for its time ends the transfer. No peer holds a session thread for ever.
constexpr int kFtpControlIdleMs = 300000;
constexpr int kFtpDataConnectMs = 10000;
constexpr int kFtpDataStallMs = 30000;
// Sessions served at once. Each holds a thread of the program's 64-entry table, which every service
// shares: past this a newcomer is closed unserved without a thread, so FTP alone never takes the
// threads the terminal, Modbus or SOAP need.
constexpr int kFtpMaxSessions = 8;

class CFtpBGCallback : public CServiceCallback {
public:
    ~CFtpBGCallback() override;
    int WriteStatus(CZorOStream* stream) override;

    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_running{false};
};

CFtpBGCallback& GetFtpServerModule();

// The start-up step: settings, start when enabled, status reporter, save hook; the save hook's
// registration result.
int InitFtpServer();
// 0 when the server thread runs, 1 when it cannot be created.
int StartFtpServer();
int StopFtpServer();
// The sub-commands after 'W' 'F'; the status byte.
int FtpSettingsCommand(TMState* session);
// True when the file held the switch; a missing, foreign or damaged file leaves the server enabled.
bool LoadFtpSettings();
// 0 written, 1 failed.
int SaveFtpSettings();

// Serves one accepted control connection on the calling thread and closes it.
int FtpSessionThread(void* connection);
// The port the server listens on (tests use a free one); 21 by default.
void SetFtpServerPort(uint16_t port);
// The start-up step the composition puts at the FTP server's place.
void InitFtpServerStep();
