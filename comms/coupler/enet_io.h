// The Ethernet I/O manager: finds the configured bus coupler, then exchanges
// process data with it on the "Enet IO Transfer" thread. Selected output
// functions drive the coupler's outputs; its inputs are a remote input-flag
// source. Kept in "ENET_IO_MAN.def" and edited with 'X'.
#pragma once

#include <cstdint>

struct TMState;

constexpr uint32_t ENET_IO_FILE_STAMP = 0x20040708;
constexpr int ENET_IO_MAX_CHANNELS = 64;
constexpr uint32_t RIGHT_ENET_IO_EDIT = 0x200;
constexpr uint32_t RIGHT_ENET_IO_SAVE = 0x80;

void InitEthernetIo();
// Reads "ENET_IO_MAN.def" under the manager lock (a missing or foreign file keeps the settings).
void LoadEnetIoSettings();
// Writes the file under the manager lock; 0 when it reached the flash.
int SaveEnetIoSettings();
// Starts the transfer when idle (run) or asks it to stop; true when it acted.
bool SetEnetIoRunning(bool run);
uint8_t GetEnetIoState();
// The last output bits, force mask and force values.
void GetEnetIoStatus(uint64_t* outputBits, uint64_t* forceMask, uint64_t* forceValues);
// The last input bits read from the coupler.
uint64_t GetEnetIoInputBits();
// Command letter 'X'.
int EnetIoCommand(TMState* session);

// One exchange's bit handling, apart from the coupler.
uint64_t EnetIoOutputBits(uint64_t outputFunctions, const int8_t* map, int count, uint64_t forceMask,
                          uint64_t forceValues);
// Splits bits over the widths, least significant first; the number of words.
int EnetIoSplitOutputs(uint64_t bits, const uint8_t* widths, int count, uint16_t* words);
uint64_t EnetIoPackInputs(const uint16_t* words, const uint8_t* widths, int count);
uint64_t EnetIoInputFlags(uint64_t inputBits, const int8_t* map, int count);
