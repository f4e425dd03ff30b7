// The web server module: its two settings and their file "HTTPD_PARAMS.def", start and stop of
// the server on port 80, the status reporter, the terminal command 'W' and the start-up step.
#pragma once

#include "comms/services/service_callback.h"

#include <atomic>
#include <cstdint>

struct TMState;

constexpr const char* WEB_SETTINGS_FILE = "HTTPD_PARAMS.def";
constexpr uint32_t WEB_SETTINGS_VERSION = 1;
constexpr uint8_t WEB_SERVICE_CODE = 5;
constexpr uint16_t WEB_SERVER_PORT = 80;
constexpr int32_t WEB_AUTH_DIGEST = 1;

class CWebServerModule {
public:
    class CBGCallback : public CServiceCallback {
    public:
        ~CBGCallback() override;
        int WriteStatus(CZorOStream* stream) override;

        // Read by worker threads and the background terminal while a session changes them.
        std::atomic<int32_t> m_authMode{WEB_AUTH_DIGEST};
        std::atomic<bool> m_enabled{false};
        std::atomic<bool> m_running{false};
    };

    // True when the file stream reported an error.
    static bool LoadSettings();
    // True when writing failed; a file that cannot be opened writes nothing and reports false.
    static bool SaveSettings();
    // 0 started or already running, 1 the server could not start.
    static int Start();
    // 0 stopped, 1 the server could not stop.
    static int Stop();
};

CWebServerModule::CBGCallback& GetWebServerModule();
// The start-up step: settings, start when enabled, status reporter, virtual file system, save
// hook, and the document root "/webs" made when missing. The save hook's registration result.
int InitWebServer();
// The terminal command letter 'W'; the status byte.
int WebSettingsCommand(TMState* session);
int SaveWebSettingsHook();
// The camera's IPv4 address as dotted decimal text; 0, -200 when the name or address cannot be
// found, -101 when the text does not fit.
int GetLocalHostAddress(char* buffer, int size);

// Called each time the server has started (the SOAP service starts with the first).
void SetWebServerStartedHook(void (*hook)());

// 'W' 'F' goes to the FTP server's settings command; without one it answers 6.
void SetFtpSettingsCommand(int (*command)(TMState* session));

// The start-up step the composition puts at the web server's place.
void InitWebServerStep();
// The port the server starts on (tests use a free one); 80 by default.
void SetWebServerPort(uint16_t port);
