#include "host/main_frame.h"

#include "foundation/os/ks_os.h"
#include "host/camera_model.h"
#include "host/morvantis_app.h"
#include "inspection/startup/startup_thread.h"
#include "platform/shell/string_table.h"

#include <atomic>
#include <cstdio>

namespace {

// Set on the main thread, read by the signal and control-socket threads.
std::atomic<CMainFrame*> g_frame{nullptr};

} // namespace

CMainFrame* GetMainFrame() {
    return g_frame;
}

bool CMainFrame::Create(std::string& message) {
    m_title = ShellFormatString(ShellLoadString(kStringFrameTitle), {kCompanyName}).substr(0, 128);

    std::string path = ControlSocketPath(kFrameClassName);
    int rc = path.empty() ? -1 : m_server.Start(path, [this](int32_t r) { return OnHostQuery(r); });
    if (rc == -2) {
        // Like a second frame of the same class: the first one found answers.
        std::fprintf(stderr, "Another emulator answers host queries on %s; this one does not.\n",
                     path.c_str());
    } else if (rc != 0) {
        message = "Cannot serve host queries on \"" + path + "\".";
        return false;
    }
    g_frame = this;
    ShellSetMainWindow(this);
    return true;
}

void CMainFrame::OnCommand(uint32_t id) {
    switch (id) {
    case kCommandExit:
        // Destroying the frame ends the message loop and so the program.
        ShellDestroyMainWindow();
        break;
    case kCommandAbout:
    case kCommandShowFrame:
        // Headless: there is no about box and nothing to show.
        break;
    default:
        break;
    }
}

int32_t CMainFrame::OnHostQuery(int32_t request) {
    switch (request) {
    case 0:
        return GetSystemTerminalPort();
    case 1:
        return GetSelectedTypeCode();
    case 2:
        ShellPostCommand(kCommandExit);
        KSRequestShutdown();
        return 0;
    case 3:
        return GetSystemStartedFlag() ? 1 : 0;
    default:
        return 0;
    }
}
