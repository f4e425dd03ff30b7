// The emulator's application object: profile, resources, command line, model
// selection and boot, in the order the shell starts them.
#pragma once

#include "host/main_frame.h"
#include "platform/shell/profile.h"

#include <cstdint>
#include <string>

constexpr uint32_t kStringFrameTitle = 128;
constexpr uint32_t kStringAboutCaption = 62002;
constexpr uint32_t kStringVersionMismatch = 62007;
constexpr uint32_t kStringCrashCaption = 57344;
constexpr const char* kCompanyName = "Dezire Zizava";
// The "ProductVersion" a resource library must carry to be used.
constexpr const char* kProgramProductVersion = "1.5.1";

// Ports of the TCP terminal services; read from any thread.
int32_t GetSystemTerminalPort();
int32_t GetDataLinkPort();

struct ImageSequenceSettings {
    int32_t type = 0; // 0 numbered files, 1 folder listing
    std::string directory;
    std::string prefix = "Image";
    std::string extension; // without the dot
    int32_t first = 1;
    int32_t current = 1;
    int32_t last = 100;
    int32_t digits = 3;
};

class CMorvantisApp {
public:
    // Profile, resources, frame, settings, command line, model, flash, boot.
    // False, with a message for the user, when the program cannot run.
    bool InitInstance(int argc, const char* const* argv, std::string& message);
    // After the message loop: stops the firmware and releases the flash. The exit status.
    int ExitInstance();

    // Applies one command-line token (key=value).
    void ApplyCommandLineToken(const std::string& token);

    int32_t GetModelCode() const { return m_modelCode; }
    CProfile& GetProfile() { return m_profile; }
    const ImageSequenceSettings& GetImageSequence() const { return m_imageSequence; }

    // The profile's place: the emulator home when MORVANTIS_HOME is set, else
    // Tarsel/ZOR/Morvantis under the common configuration folder, else beside the program.
    static std::string LocateProfile(const std::string& profileName);
    // Reads the image-sequence keys with their defaults and rules.
    static ImageSequenceSettings ReadImageSequence(CProfile& profile);

private:
    void LoadLocalizedResources();

    int32_t m_modelCode = 19;
    CProfile m_profile;
    ImageSequenceSettings m_imageSequence;
    CMainFrame m_frame;
};

CMorvantisApp& GetMorvantisApp();
// The program's own strings, for the shell's string table.
void RegisterEmulatorStrings();
