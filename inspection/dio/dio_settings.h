// The digital I/O configuration in "SYS_DIGITALIO.def" and the terminal
// command group 'D'.
#pragma once

#include <cstdint>

struct TMState;
class CZorIStream;
class CZorOStream;

constexpr uint32_t kDigitalIoStamp = 0x20040617;
constexpr const char* kDigitalIoFile = "SYS_DIGITALIO.def";
constexpr int32_t kLineNameCount = 12;
constexpr int32_t kFunctionNameCount = 128;
constexpr int32_t kIoNameMax = 200;
// Right that every changing 'D' command needs.
constexpr uint32_t kRightDigitalIo = 256;

// 0 when the file was applied; the stream's error, or -1 for a foreign file
// (the configuration then stays as it is).
int32_t LoadDigitalIoSettings();
int32_t LoadDigitalIoSettingsFrom(CZorIStream& stream);
// 0 when the file was written completely.
int32_t SaveDigitalIoSettings();
int32_t SaveDigitalIoSettingsTo(CZorOStream& stream);
void RegisterDigitalIoSaveHook();
// True at the first step that failed.
bool RestoreDigitalIoDefaults();

const char* GetIoLineName(int32_t index);
const char* GetIoFunctionName(int32_t index);

int DigitalIoCommand(TMState* session);
