/*
 * Brings the emulator up and takes it down again. Settings come in layers: built-in defaults, then
 * the profile, then command-line tokens, so a later layer overrides an earlier one. InitInstance
 * fixes the ports and the model before the frame starts answering, then opens the flash and boots
 * the firmware; a failure in those last steps undoes what was started. ExitInstance stops the
 * firmware before it releases what the firmware uses. The two port numbers are shared with other
 * threads and are therefore atomic.
 */
#include "host/morvantis_app.h"

#include "foundation/os/ks_os.h"
#include "host/camera/digitizer.h"
#include "host/camera_model.h"
#include "host/emulated_board.h"
#include "platform/shell/crash_log.h"
#include "platform/shell/string_table.h"
#include "platform/shell/window_shell.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::atomic<int32_t> g_systemTerminalPort{3246};
std::atomic<int32_t> g_dataLinkPort{3247};

const ShellStringEntry kStrings[] = {
    {kStringFrameTitle, "ZOR %s Emulator"},
    {kStringAboutCaption, "ZOR %s Emulator"},
    {kStringCrashCaption, "ZOR Camera Emulator"},
    {kStringVersionMismatch,
     "The version number of the localization DLL (%s) does not match the version number of the application.  "
     "The localization DLL version is %s.  The application version number is %s.  The default language "
     "resources will be used."},
};

// Extensions of the image encoders by MIME type, for "FileType".
struct Encoder {
    const char* mime;
    const char* extension;
};
// The comparison with these MIME types is exact and case-sensitive, so "image/PNG" matches no row.
const Encoder kEncoders[] = {{"image/bmp", "BMP"}, {"image/jpeg", "JPG"}, {"image/png", "PNG"}};

// Reads leading decimal digits and stops at the first other character: "3250x" gives 3250, and
// text without a leading number gives 0.
int32_t DecimalValue(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

} // namespace

int32_t GetSystemTerminalPort() {
    return g_systemTerminalPort;
}
int32_t GetDataLinkPort() {
    return g_dataLinkPort;
}

// The one application object is built on the first call and lives until the process exits.
CMorvantisApp& GetMorvantisApp() {
    static CMorvantisApp app;
    return app;
}

void RegisterEmulatorStrings() {
    ShellSetOwnStrings(kStrings, sizeof kStrings / sizeof kStrings[0], kProgramProductVersion);
}

// MORVANTIS_HOME only selects the branch; the path itself comes from ShellHomeFolder. A variable
// that is set but empty counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME.
std::string CMorvantisApp::LocateProfile(const std::string& profileName) {
    if (const char* home = std::getenv("MORVANTIS_HOME"); home && *home)
        return ShellHomeFolder() + profileName;
    std::string path;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        path = config;
    else if (const char* userHome = std::getenv("HOME"); userHome && *userHome)
        path = std::string(userHome) + "/.config";
    // Folders are made from the outside in, one level per call. The first failure clears ok, which
    // abandons the whole path rather than using a partly made one.
    bool ok = !path.empty() && ShellMakeFolder(path) == 0;
    for (const char* folder : {"Tarsel", "ZOR", "Morvantis"}) {
        if (!ok)
            break;
        path += "/";
        path += folder;
        ok = ShellMakeFolder(path) == 0;
    }
    // Otherwise the profile stays where the shell puts it: beside the program.
    return ok ? path + "/" + profileName : ShellProgramFolder() + profileName;
}

ImageSequenceSettings CMorvantisApp::ReadImageSequence(CProfile& profile) {
    const char* section = "Image Sequence";
    ImageSequenceSettings s;
    s.type = profile.GetInt(section, "Sequence Type", 0);
    s.directory = profile.GetString(section, "Directory", "");
    s.prefix = profile.GetString(section, "Prefix", "Image");
    std::string fileType = profile.GetString(section, "FileType", "");
    s.extension = profile.GetString(section, "Extension", "");
    s.first = profile.GetInt(section, "First Number", 1);
    // Without a stored current number the sequence begins at its first: "First Number" 5 alone
    // gives current 5.
    s.current = profile.GetInt(section, "Current Number", s.first);
    s.last = profile.GetInt(section, "Last Number", 100);
    // Keeps the digit count from 2 to 6: a stored 1 becomes 2, a stored 9 becomes 6.
    s.digits = std::clamp(profile.GetInt(section, "FileDigits", 3), 2, 6);
    // An explicit "Extension" wins. Otherwise "FileType" is translated, so "image/jpeg" gives
    // "JPG", while a missing or unknown type leaves "BMP".
    if (s.extension.empty()) {
        s.extension = "BMP";
        if (!fileType.empty())
            for (const Encoder& e : kEncoders)
                if (fileType == e.mime)
                    s.extension = e.extension;
    }
    return s;
}

void CMorvantisApp::LoadLocalizedResources() {
    std::string name = m_profile.GetString("Settings", "Resource DLL", "PvxEmulatorRes.dll");
    // The system's library search, here: the emulator home, then the program's folder.
    std::vector<std::string> candidates;
    // A name with a slash is used as a path as it stands, with no fallback to the two folders.
    if (name.find('/') != std::string::npos)
        candidates.push_back(name);
    else
        candidates = {ShellHomeFolder() + name, ShellProgramFolder() + name};
    std::unique_ptr<CResourceLibrary> library;
    for (const std::string& c : candidates)
        if ((library = CResourceLibrary::Load(c)))
            break;
    if (!library)
        return; // the program's own strings serve
    // A nonzero "IgnoreLocalizationVersion" skips this check. Otherwise the versions must be equal
    // as text, and a library that differs is dropped when this method returns.
    if (m_profile.GetInt("Settings", "IgnoreLocalizationVersion", 0) == 0 &&
        library->GetProductVersion() != kProgramProductVersion) {
        // The mismatch text is taken from the rejected library if it has one, so the message can
        // still appear in its language.
        const std::string* text = library->FindString(kStringVersionMismatch);
        std::string format = text ? *text : ShellLoadOwnString(kStringVersionMismatch);
        // The library's own text comes from outside: only its "%s" places are filled.
        std::string message =
            ShellFormatString(format.substr(0, 1000),
                              {name.c_str(), library->GetProductVersion().c_str(), kProgramProductVersion});
        std::fprintf(stderr, "%s\n", message.c_str());
        return;
    }
    // Ownership passes to the shell's string table; library is empty afterwards.
    ShellSetResourceLibrary(std::move(library));
}

// Tokens without "=" or with nothing before it are ignored, and so are unknown keys. Keys are
// case-sensitive. A repeated port or model key takes the last usable value.
void CMorvantisApp::ApplyCommandLineToken(const std::string& token) {
    size_t eq = token.find('=');
    if (eq == std::string::npos || eq == 0)
        return;
    std::string key = token.substr(0, eq);
    std::string value;
    // Only a quote after the "=" delimits the value: Model="A B" gives A B, and text after the
    // closing quote is dropped. Without a closing quote the value runs to the end of the token.
    size_t quote = token.find('"');
    if (quote != std::string::npos && quote > eq) {
        size_t close = token.find('"', quote + 1);
        value = token.substr(quote + 1, close == std::string::npos ? std::string::npos : close - quote - 1);
    } else {
        value = token.substr(eq + 1);
    }
    if (key == "SystemTerminalPort") {
        g_systemTerminalPort = DecimalValue(value);
    } else if (key == "DataLinkPort") {
        g_dataLinkPort = DecimalValue(value);
    } else if (key == "FlashFileName") {
        SetFlashPath(value.c_str());
    } else if (key == "Model") {
        // The main list first; the symbology edition's models (which keep every tool type, the
        // main list's models all filter some) are reachable by name too.
        int32_t code = FindModelCode(0, value.c_str());
        if (code == -1)
            code = FindModelCode(1, value.c_str());
        // -1 means that neither list knows the name; m_modelCode is then left as it was.
        if (code != -1) {
            m_modelCode = code;
        } else {
            // The model stays the default; say so, or a misspelt name goes unnoticed.
            std::string names;
            // Each list ends at an entry whose displayId is null.
            for (int32_t list : {0, 1})
                for (const ModelNameEntry* e = GetModelNameList(list); e->displayId; ++e)
                    names += std::string(names.empty() ? "" : ", ") + e->displayId + " (" +
                             std::to_string(e->typeCode) + ")";
            std::fprintf(stderr, "Unknown camera model '%s' (names are case-sensitive); the default is used. "
                                 "Models: %s\n",
                         value.c_str(), names.c_str());
        }
    }
}

// The order matters: the profile path must be set before any key is read, and the program's own
// strings must be registered before a library mismatch or the frame title needs them.
bool CMorvantisApp::InitInstance(int argc, const char* const* argv, std::string& message) {
    m_profile.SetPath(LocateProfile(ShellProgramName() + ".INI"));
    m_modelCode = GetDefaultModelCode(0);
    RegisterEmulatorStrings();
    LoadLocalizedResources();
    ShellSetCrashDumpRequested(m_profile.GetInt("Settings", "CreateDumpOnException", 0) != 0);

    // The current port is passed as the default, so a missing key leaves 3246 or 3247 in place.
    g_systemTerminalPort = m_profile.GetInt("Ethernet", "EmulatorSystemTerminalPort", g_systemTerminalPort);
    g_dataLinkPort = m_profile.GetInt("Ethernet", "EmulatorDataLinkPort", g_dataLinkPort);
    m_imageSequence = ReadImageSequence(m_profile);

    // Starts at 1 because argv[0] is the program name. Running after the profile is read lets a
    // token override a stored port.
    for (int i = 1; i < argc; ++i)
        ApplyCommandLineToken(argv[i]);

    SelectCameraModel(m_modelCode);

    // The frame answers host queries from the moment it exists, so it is made
    // only once the port and the model are final.
    if (!m_frame.Create(message))
        return false;

    // Without a flash path (a model without a row and no FlashFileName) the
    // firmware runs without flash; a path that cannot be used ends the program.
    if (OpenEmulatedFlash(message) != 0) {
        // Create has already started the control server, so it is stopped before the program gives
        // up.
        m_frame.StopServing();
        return false;
    }
    if (int32_t rc = BootFirmware(); rc < 0) {
        message = "The firmware cannot start its tasks (error " + std::to_string(rc) + ").";
        m_frame.StopServing();
        CloseEmulatedFlash();
        return false;
    }
    return true;
}

// The firmware is asked to stop and given up to five seconds before the flash is closed, since its
// tasks may still be using it. A timeout is only reported; the remaining steps run and the exit
// status stays 0.
int CMorvantisApp::ExitInstance() {
    KSRequestShutdown();
    if (!WaitForFirmwareExit(5000))
        std::fprintf(stderr, "The firmware tasks did not end in time.\n");
    // Sequence numbers reach the profile with a delay while images flow, so the last one is
    // written out here.
    FlushImageSequenceProfile();
    m_frame.StopServing();
    CloseEmulatedFlash();
    return 0;
}
