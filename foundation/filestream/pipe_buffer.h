// A ring buffer between one writing and one reading thread. Each side moves
// only its own position and wakes the other through an event counter, so the
// two sides need no lock. One byte always stays empty: a ring of n bytes holds
// at most n - 1.
#pragma once

#include <atomic>
#include <cstdint>

class CPipeBuffer {
public:
    CPipeBuffer() = default;
    ~CPipeBuffer() { Shutdown(); }
    CPipeBuffer(const CPipeBuffer&) = delete;
    CPipeBuffer& operator=(const CPipeBuffer&) = delete;

    // 0, -2 when open already or size is 0, -6 without memory, or the event-counter error.
    int Create(int size);
    bool IsOpen() const { return m_open.load(); }

    int GetFreeSpace() const;
    int GetUsed() const;

    // Callers never pass more than the room or the bytes in the ring.
    void Put(const void* data, int n);
    void Get(void* data, int n);

    // Wait until there is room (or data), the other side closed, or the time-out ran out.
    // The time-out (ms, -1 none) is reduced by the time spent; 0 or -4 on time-out.
    int WaitForSpace(int32_t& timeout);
    int WaitForData(int32_t& timeout);

    // Bytes moved (less on time-out, 0 when the other side has closed), or -2 when closed.
    int Write(const void* data, int n, int32_t timeout);
    int Read(void* data, int n, int32_t timeout);

    // Ends one side once: the other side's waits end and its reads (writes) report the end.
    void CloseWriter();
    void CloseReader();
    // Wakes both sides, waits until neither is inside the pipe, then releases it.
    void Close();
    void Shutdown() { Close(); }

private:
    int Used(uint32_t write, uint32_t read) const;
    int WaitOn(int32_t counter, int32_t& seen, bool wantSpace, int32_t& timeout);
    // The loop of Write (from `in`) and Read (into `out`); the other pointer is null.
    int Transfer(const char* in, char* out, int n, int32_t timeout);

    // Counts the threads inside Read or Write so Close never frees under them.
    class CUser {
    public:
        explicit CUser(CPipeBuffer& pipe) : m_pipe(pipe) { m_pipe.m_users.fetch_add(1); }
        ~CUser() { m_pipe.m_users.fetch_sub(1); }
        CUser(const CUser&) = delete;
        CUser& operator=(const CUser&) = delete;

    private:
        CPipeBuffer& m_pipe;
    };

    char* m_start = nullptr;
    uint32_t m_size = 0; // end = start + size
    std::atomic<uint32_t> m_write{0};
    std::atomic<uint32_t> m_read{0};
    int32_t m_dataCounter = -1;
    int32_t m_spaceCounter = -1;
    int32_t m_dataSeen = 0;  // reader's view of the data counter
    int32_t m_spaceSeen = 0; // writer's view of the space counter
    std::atomic<bool> m_writerClosed{false};
    std::atomic<bool> m_readerClosed{false};
    std::atomic<bool> m_open{false};
    std::atomic<int> m_users{0};
};
