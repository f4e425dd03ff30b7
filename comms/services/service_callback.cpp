/*
 * Keeps a lock-guarded list of service reporters, newest first, and a pointer to a key and value
 * table that the caller installs. A reporter leaves the list at the latest in its base destructor,
 * and visits run with the lock held. The table functions scan until key 0 and have nothing to work
 * on until SetDeviceInfoTable has run.
 */
#include "comms/services/service_callback.h"

#include "foundation/base/dllist.h"
#include "foundation/os/ks_os.h"

#include <new>

namespace {

class CFrontList : public DLList<CServiceCallback*> {
public:
    bool AddHead(CServiceCallback* value) {
        Node* node = new (std::nothrow) Node{value, m_pHead, nullptr};
        if (!node)
            return false;
        if (m_pHead)
            m_pHead->prev = node;
        else
            m_pTail = node;
        m_pHead = node;
        ++m_nCount;
        return true;
    }
};

// Constructed on first use, so reporters built during static
// initialisation find it ready; never destroyed, so reporters destroyed at
// exit still find it.
struct ReporterList {
    CKSSpinLock lock;
    CFrontList list; // newest at the head
};

ReporterList& Reporters() {
    static ReporterList* reporters = new ReporterList();
    return *reporters;
}

DeviceInfoEntry* g_deviceInfo;

} // namespace

CServiceCallback::~CServiceCallback() {
    RemoveServiceCallback(this);
}

bool AddServiceCallback(CServiceCallback* reporter) {
    ReporterList& r = Reporters();
    r.lock.Lock();
    bool added = r.list.AddHead(reporter);
    r.lock.Unlock();
    return added;
}

void RemoveServiceCallback(CServiceCallback* reporter) {
    ReporterList& r = Reporters();
    r.lock.Lock();
    // The same reporter may have been added more than once, so the search repeats until none is
    // left.
    while (auto node = r.list.Find(reporter))
        r.list.Remove(node);
    r.lock.Unlock();
}

void ForEachServiceCallback(void (*visit)(CServiceCallback* reporter, void* context), void* context) {
    ReporterList& r = Reporters();
    r.lock.Lock();
    for (auto pos = r.list.GetHead(); pos;)
        visit(DLList<CServiceCallback*>::GetNext(pos), context);
    r.lock.Unlock();
}

void SetDeviceInfoTable(DeviceInfoEntry* table) {
    g_deviceInfo = table;
}

uint32_t GetHardwareRevision() {
    int32_t value = 0;
    return GetDeviceInfoValue(17, &value) == 0 ? static_cast<uint32_t>(value) : 0;
}

int GetDeviceInfoValue(int16_t key, int32_t* value) {
    if (!g_deviceInfo || key == 0 || key == -1)
        return -1;
    int found = -1;
    // The scan has no early exit, so the last entry of a key wins: with 5=1 and later 5=3, key 5
    // reads as 3.
    for (DeviceInfoEntry* e = g_deviceInfo; e->key != 0; ++e)
        if (e->key == key) {
            if (value)
                *value = e->value;
            found = 0;
        }
    return found;
}

int SetDeviceInfoValue(int16_t key, int32_t value) {
    if (!g_deviceInfo || key == 0 || key == -1)
        return -1;
    // Takes the first free entry and leaves entries with the same key alone; a table without a
    // free entry gives -1.
    for (DeviceInfoEntry* e = g_deviceInfo; e->key != 0; ++e)
        if (e->key == -1 && e->value == -1) {
            *e = DeviceInfoEntry{key, value};
            return 0;
        }
    return -1;
}

void CompactDeviceInfoTable() {
    if (!g_deviceInfo)
        return;
    int n = 0;
    while (g_deviceInfo[n].key != 0)
        ++n;
    int out = 0;
    for (int i = 0; i < n; ++i) {
        DeviceInfoEntry e = g_deviceInfo[i];
        bool free = e.key == -1 && e.value == -1;
        bool repeated = false;
        for (int j = i + 1; j < n && !free; ++j)
            repeated = repeated || g_deviceInfo[j].key == e.key;
        // Of a repeated key only the last entry stays, the one GetDeviceInfoValue returns. Entries
        // 5=1, 7=2, 5=3 become 7=2, 5=3 and one free entry; the end mark at n is not touched.
        if (free || !repeated)
            g_deviceInfo[out++] = e;
    }
    for (int i = out; i < n; ++i)
        g_deviceInfo[i] = DeviceInfoEntry{-1, -1};
}
