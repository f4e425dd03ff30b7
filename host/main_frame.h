// The emulator's main frame: never shown, it receives the shell's commands and
// answers the host window protocol on the control socket.
#pragma once

#include "platform/shell/control_socket.h"
#include "platform/shell/window_shell.h"

#include <cstdint>
#include <string>

constexpr uint32_t kCommandAbout = 57664;
constexpr uint32_t kCommandExit = 57665;
constexpr uint32_t kCommandNew = 57600;
constexpr uint32_t kCommandOpen = 57601;
constexpr uint32_t kCommandShowFrame = 32773;
constexpr uint32_t kHostQueryMessage = 0x8200; // WM_APP + 0x200
constexpr const char* kFrameClassName = "ZOREmulatorFrame";

class CMainFrame : public CShellWindow {
public:
    // Sets the title, becomes the main window and serves the host window
    // protocol. False when the frame cannot be created.
    bool Create(std::string& message);
    void OnCommand(uint32_t id) override;
    // The host window protocol: the result of one request.
    int32_t OnHostQuery(int32_t request);

    const std::string& GetTitle() const { return m_title; }
    const std::string& GetControlPath() const { return m_server.GetPath(); }
    void StopServing() { m_server.Stop(); }

private:
    std::string m_title;
    CControlServer m_server;
};

// The frame of the running program; null before it is created.
CMainFrame* GetMainFrame();
