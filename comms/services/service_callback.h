// Status reporters of the network services, listed for the background
// terminal's service-status record, and the device information table.
#pragma once

#include <cstdint>

class CZorOStream;

class CServiceCallback {
public:
    virtual ~CServiceCallback();
    // Writes the service's status form (service code first); the stream's error state.
    virtual int WriteStatus(CZorOStream* stream) = 0;
};

// True when added at the front of the list, false when memory ran out.
bool AddServiceCallback(CServiceCallback* reporter);
// Removes every entry holding this reporter.
void RemoveServiceCallback(CServiceCallback* reporter);
// Calls visit for each reporter, newest first, under the list's lock; a
// reporter must not add or remove reporters from inside.
void ForEachServiceCallback(void (*visit)(CServiceCallback* reporter, void* context), void* context);

struct DeviceInfoEntry {
    int16_t key; // 0 ends the table; -1 with value -1 is a free entry
    int32_t value;
};

// Installs a table (null: none, the state of this system).
void SetDeviceInfoTable(DeviceInfoEntry* table);
int GetDeviceInfoValue(int16_t key, int32_t* value);
int SetDeviceInfoValue(int16_t key, int32_t value);
void CompactDeviceInfoTable();

// The board's hardware revision: device information value 17, 0 when absent.
uint32_t GetHardwareRevision();
