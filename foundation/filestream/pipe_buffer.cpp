/*
 * Moves bytes through a ring shared by one writer and one reader. Write and Read both run
 * Transfer, which copies what currently fits with Put or Get and otherwise waits on the counter
 * that the other side signals. Closing sets its flags before it signals, so a woken side finds the
 * reason. Calls that may block register as users, and Close waits for them before it frees the
 * ring.
 */
#include "foundation/filestream/pipe_buffer.h"

#include <cstring>
#include <new>

#include "foundation/os/ks_os.h"

int CPipeBuffer::Create(int size) {
    if (m_open.load() || size <= 0)
        return -2;
    char* ring = new (std::nothrow) char[static_cast<size_t>(size)];
    if (!ring)
        return -6;
    int32_t space = KSCreateEventCounter();
    if (space < 0) {
        delete[] ring;
        return space;
    }
    int32_t data = KSCreateEventCounter();
    if (data < 0) {
        KSDeleteEventCounter(static_cast<uint32_t>(space));
        delete[] ring;
        return data;
    }
    m_start = ring;
    m_size = static_cast<uint32_t>(size);
    m_write.store(0);
    m_read.store(0);
    m_spaceCounter = space;
    m_dataCounter = data;
    m_spaceSeen = 0;
    m_dataSeen = 0;
    m_writerClosed.store(false);
    m_readerClosed.store(false);
    // Set last, since the blocking calls test m_open before they touch the ring or the counters.
    m_open.store(true);
    return 0;
}

int CPipeBuffer::Used(uint32_t write, uint32_t read) const {
    // Adding m_size keeps the difference from going below zero once the writer has wrapped: with
    // size 4096, write 10 and read 4090 the result is 16. Equal positions mean empty, which is why
    // one byte stays unused.
    return static_cast<int>((write + m_size - read) % m_size);
}

int CPipeBuffer::GetUsed() const {
    // m_size is 0 before Create and after Close, and the modulo in Used would then divide by zero.
    if (m_size == 0)
        return 0;
    return Used(m_write.load(), m_read.load());
}

int CPipeBuffer::GetFreeSpace() const {
    if (m_size == 0)
        return 0;
    return static_cast<int>(m_size) - 1 - GetUsed();
}

void CPipeBuffer::Put(const void* data, int n) {
    const auto* in = static_cast<const char*>(data);
    uint32_t at = m_write.load();
    if (n == 1) {
        m_start[at] = *in;
    } else if (n > 0) {
        // Data that crosses the end is copied in two runs: 16 bytes at position 4090 of 4096 go as
        // 6 at the end and 10 at the start.
        uint32_t first = m_size - at;
        if (first > static_cast<uint32_t>(n))
            first = static_cast<uint32_t>(n);
        std::memcpy(m_start + at, in, first);
        std::memcpy(m_start, in + first, static_cast<uint32_t>(n) - first);
    }
    // Stored only after the copy, because the reader may take the bytes as soon as m_write moves.
    m_write.store((at + static_cast<uint32_t>(n)) % m_size);
    KSSignalEventCounter(m_dataCounter);
}

void CPipeBuffer::Get(void* data, int n) {
    auto* out = static_cast<char*>(data);
    uint32_t at = m_read.load();
    if (n == 1) {
        *out = m_start[at];
    } else if (n > 0) {
        uint32_t first = m_size - at;
        if (first > static_cast<uint32_t>(n))
            first = static_cast<uint32_t>(n);
        std::memcpy(out, m_start + at, first);
        std::memcpy(out + first, m_start, static_cast<uint32_t>(n) - first);
    }
    // Moving m_read gives the room back to the writer, so the bytes must be copied out first.
    m_read.store((at + static_cast<uint32_t>(n)) % m_size);
    KSSignalEventCounter(m_spaceCounter);
}

int CPipeBuffer::WaitOn(int32_t counter, int32_t& seen, bool wantSpace, int32_t& timeout) {
    // The counter is read before the ring is tested, so a Put or Get in between still ends the wait.
    KSWaitEventCounter(counter, seen, 0);
    if (wantSpace ? (GetFreeSpace() > 0 || m_readerClosed.load()) : (GetUsed() > 0 || m_writerClosed.load()))
        return 0;
    int32_t before = KSGetTicks();
    int result = KSWaitEventCounter(counter, seen, timeout);
    int32_t after = KSGetTicks();
    if (timeout >= 0) {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps. A time-out
        // of 100 with 30 spent becomes 70, and overspending gives 0.
        uint32_t spent = static_cast<uint32_t>(after) - static_cast<uint32_t>(before);
        timeout = spent >= static_cast<uint32_t>(timeout) ? 0 : timeout - static_cast<int32_t>(spent);
    }
    return result;
}

int CPipeBuffer::WaitForSpace(int32_t& timeout) {
    // Registered before m_open is tested: Close clears m_open and then waits for users, so a call
    // that saw the pipe open is waited for.
    CUser user(*this);
    if (!m_open.load())
        return -2;
    return WaitOn(m_spaceCounter, m_spaceSeen, true, timeout);
}

int CPipeBuffer::WaitForData(int32_t& timeout) {
    CUser user(*this);
    if (!m_open.load())
        return -2;
    return WaitOn(m_dataCounter, m_dataSeen, false, timeout);
}

int CPipeBuffer::Transfer(const char* in, char* out, int n, int32_t timeout) {
    const bool writing = in != nullptr;
    int done = 0;
    while (done < n) {
        int ready = writing ? GetFreeSpace() : GetUsed();
        if (ready > 0) {
            int k = ready < n - done ? ready : n - done;
            if (writing)
                Put(in + done, k);
            else
                Get(out + done, k);
            done += k;
            continue;
        }
        // Tested only when the ring offers nothing, so bytes left behind by a closed writer can
        // still be read.
        if (writing ? m_readerClosed.load() : m_writerClosed.load())
            break;
        // Each wait reduces timeout, so it limits the waiting of the whole transfer and not of
        // each piece.
        int result = writing ? WaitForSpace(timeout) : WaitForData(timeout);
        if (result == KS_ERR_TIMEOUT)
            break;
        // Bytes already moved are reported; the failure shows at the next call.
        if (result != 0)
            return done > 0 ? done : result;
        if (!m_open.load())
            return done > 0 ? done : -2;
    }
    return done;
}

int CPipeBuffer::Write(const void* data, int n, int32_t timeout) {
    CUser user(*this);
    if (!m_open.load() || m_writerClosed.load())
        return -2;
    if (m_readerClosed.load())
        return 0;
    return Transfer(static_cast<const char*>(data), nullptr, n, timeout);
}

int CPipeBuffer::Read(void* data, int n, int32_t timeout) {
    CUser user(*this);
    if (!m_open.load() || m_readerClosed.load())
        return -2;
    return Transfer(nullptr, static_cast<char*>(data), n, timeout);
}

void CPipeBuffer::CloseWriter() {
    CUser user(*this);
    // The exchange lets only the first call signal, and it signals the data counter because that
    // is where the reader sleeps.
    if (m_open.load() && !m_writerClosed.exchange(true))
        KSSignalEventCounter(m_dataCounter);
}

void CPipeBuffer::CloseReader() {
    CUser user(*this);
    if (m_open.load() && !m_readerClosed.exchange(true))
        KSSignalEventCounter(m_spaceCounter);
}

void CPipeBuffer::Close() {
    // Only the caller that turns m_open off goes on, so a later Close, such as the destructor's,
    // does not free anything twice.
    if (!m_open.exchange(false))
        return;
    m_writerClosed.store(true);
    m_readerClosed.store(true);
    KSSignalEventCounter(m_spaceCounter);
    KSSignalEventCounter(m_dataCounter);
    // A side woken above may still be on its way out; its ring and counters must outlive it.
    while (m_users.load() != 0)
        KSSleep(1);
    KSDeleteEventCounter(static_cast<uint32_t>(m_spaceCounter));
    KSDeleteEventCounter(static_cast<uint32_t>(m_dataCounter));
    m_spaceCounter = m_dataCounter = -1;
    delete[] m_start;
    m_start = nullptr;
    m_size = 0;
}
