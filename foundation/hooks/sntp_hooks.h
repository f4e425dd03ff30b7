// The SNTP client as the time module sees it. The client itself belongs to the
// network services; the composition registers it here, before
// the time module loads. Without one, SNTP cannot be started.
#pragma once

#include <cstdint>

// Told when the client has synchronised the clock (from the client's thread).
class CSNTPEventListener {
public:
    virtual ~CSNTPEventListener() = default;
    virtual void OnTimeSynchronised() = 0;
};

class ISNTPClient {
public:
    virtual ~ISNTPClient() = default;
    // Server for the next exchange (IPv4, as stored in the settings).
    virtual void SetServerAddress(uint32_t address) = 0;
    virtual bool IsRunning() const = 0;
    virtual bool IsSynchronised() const = 0;
    // 0 started or already running; 1 the UDP socket cannot be opened; 2 no thread.
    virtual int Start(int modeA, int modeB) = 0;
    // 0; 2 while a stop already asked for has not yet ended the thread.
    virtual int Stop() = 0;
    virtual void AddListener(CSNTPEventListener* listener) = 0;
    // Adds the client's status reporter to the service list.
    virtual void RegisterStatus() = 0;
};

enum : int { SNTP_START_NO_SOCKET = 1 };

// Null unregisters.
void SetSNTPClient(ISNTPClient* client);
ISNTPClient* GetSNTPClient();
