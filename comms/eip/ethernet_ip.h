// The EtherNet/IP glue: the enable file, the start of the adapter with its
// identity values and data hooks, the clock, the input-flag source, the
// output notification and the status reporter.
#pragma once

#include <cstdint>

class CZorOStream;

constexpr uint32_t kEipFlagFileVersion = 1;
// Vendor number given to the identity object unless the profile names
// another; a number of our own that no maker holds.
constexpr uint16_t kEipDefaultVendorId = 0xFFF3;

// Registers the output-state listener as a remote input-flag source, once.
void InitEtherNetIpFlagSource();
// Makes register lists of the EtherNet/IP kinds write into the adapter's data areas.
void InstallEtherNetIpAreaWriters();
// Reads "AB_ENET_FLAG.def", registers its writer as a save hook, starts the
// adapter when enabled and adds the status reporter.
void InitEtherNetIp();
// The adapter's initialisation, its clock and its passive-wait task; 0, or
// -1 when a step failed (nothing keeps running then).
int StartEtherNetIpAdapter();

bool IsEtherNetIpEnabled();
// A different value is stored and saved; it takes effect at the next start.
void SetEtherNetIpEnabled(uint32_t value);
bool IsEtherNetIpRunning();
// Set before InitEtherNetIp (the profile's value).
void SetEtherNetIpVendorId(uint16_t vendorId);
// Ports the adapter listens on (tests use 0: free ports).
void SetEtherNetIpPorts(uint16_t encapsulationPort, uint16_t ioPort);

// After an output change: the produced data goes out at the next tick.
void NotifyEtherNetIpOutputs();
// The output-state listener of the EtherNet/IP input-flag source.
struct OutputStateRecord;
void EtherNetIpOutputStateListener(const OutputStateRecord* record);

// Writes the enable file; 0 or the stream's error.
int SaveEtherNetIpFlag();
int LoadEtherNetIpFlag();
// Writes the status form: service code 1, then the running flag (u8 each).
int WriteEtherNetIpStatus(CZorOStream* stream);
// Stops the adapter and its clock (tests).
void StopEtherNetIpAdapter();
