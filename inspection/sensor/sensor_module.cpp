/*
 * Keeps the sensor factories in one linked list threaded through the modules themselves, so
 * registering one allocates nothing. Constructing a module links it in, lookups walk from the
 * head, and CreateSensor finds a factory, lets it build the object and hands it out only once its
 * outputs exist. FilterSensorModules fetches the lists for the camera's model code and unlinks
 * what they exclude, after which such a type can no longer be found or created. The list and its
 * counter are changed without a lock, so registration and filtering belong before other threads
 * search them.
 */
#include "inspection/sensor/sensor_module.h"

#include "foundation/os/ks_os.h"
#include "foundation/version/model_identity.h"
#include "inspection/sensor/sensor.h"

namespace {

// Constant-initialised; modules enter as the program's composition creates them, in its order.
CSensorModule* g_head = nullptr;
int g_count = 0;
int g_sensorIdSemaphore = -1;

// Both ends of the code range are inclusive. An allow entry keeps just the listed types; a deny
// entry removes just those.
struct ModelFilter {
    int first, last; // model code range
    bool allow;
    const int16_t* types; // ends with 0
};

constexpr int16_t kDeny34[] = {19, 26, 46, 0};
constexpr int16_t kAllow6[] = {11, 41, 13, 9, 65, 22, 45, 0};
constexpr int16_t kAllow7[] = {19, 9, 65, 0};
constexpr int16_t kDeny9[] = {19, 46, 0};
constexpr int16_t kDeny10[] = {11, 41, 13, 19, 26, 46, 0};
constexpr int16_t kAllow512[] = {9, 26, 0};
constexpr int16_t kAllow513[] = {17, 0};
constexpr int16_t kAllow514[] = {13, 0};
constexpr int16_t kAllow515[] = {72, 0};
constexpr int16_t kAllow2048[] = {42, 11, 41, 9, 65, 22, 45, 0};

constexpr ModelFilter kFilters[] = {
    {3, 4, false, kDeny34},         {6, 6, true, kAllow6},       {11, 11, true, kAllow6},
    {7, 7, true, kAllow7},          {9, 9, false, kDeny9},       {16, 17, false, kDeny9},
    {19, 20, false, kDeny9},        {1035, 1040, false, kDeny9}, {10, 10, false, kDeny10},
    {15, 15, false, kDeny10},       {512, 512, true, kAllow512}, {516, 516, true, kAllow512},
    {513, 513, true, kAllow513},    {514, 514, true, kAllow514}, {515, 515, true, kAllow515},
    {2048, 2048, true, kAllow2048},
};

// Expects a non-null list. The 0 that ends it means type 0 can never be listed.
bool ListContains(const int16_t* list, int16_t type) {
    for (; *list; ++list) {
        if (*list == type)
            return true;
    }
    return false;
}

} // namespace

CSensorModule::CSensorModule(int16_t type, int16_t secondValue, const char* displayName, int32_t thirdValue)
    : m_type(type), m_secondValue(secondValue), m_displayName(displayName), m_thirdValue(thirdValue) {
    m_next = g_head;
    g_head = this;
    ++g_count;
}

CSensorModule* GetSensorModuleAt(int n) {
    if (n < 0)
        return nullptr;
    // Walks n links, so an n at or past the end of the list yields null.
    CSensorModule* m = g_head;
    while (m && n-- > 0)
        m = m->m_next;
    return m;
}

CSensorModule* FindSensorModule(int type) {
    const int16_t wanted = static_cast<int16_t>(type);
    for (CSensorModule* m = g_head; m; m = m->m_next) {
        if (m->m_type == wanted)
            return m;
    }
    return nullptr;
}

int GetSensorModuleCount() {
    return g_count;
}

CSensor* CreateSensor(int type) {
    CSensorModule* module = FindSensorModule(type);
    if (!module)
        return nullptr;
    CSensor* sensor = module->CreateSensor();
    if (!sensor)
        return nullptr;
    // A sensor without its initial outputs is deleted here, so callers never receive a half-built
    // one.
    if (sensor->CreateInitialOutputs() != 0) {
        delete sensor;
        return nullptr;
    }
    return sensor;
}

void GetModelModuleList(const int16_t*& allow, const int16_t*& deny) {
    allow = nullptr;
    deny = nullptr;
    const int code = GetModelIdentity().modelCode;
    // The first matching range wins. A code outside every range leaves both lists null, and the
    // filter then removes nothing.
    for (const ModelFilter& f : kFilters) {
        if (code >= f.first && code <= f.last) {
            (f.allow ? allow : deny) = f.types;
            return;
        }
    }
}

void FilterSensorModules() {
    // The test keeps a repeated call from creating a second semaphore.
    if (g_sensorIdSemaphore < 0)
        g_sensorIdSemaphore = KSCreateSemaphore();
    const int16_t* allow = nullptr;
    const int16_t* deny = nullptr;
    GetModelModuleList(allow, deny);
    // Walks the address of each link, so removing the head needs no special case. After a removal
    // the link stays put and the successor is tested next.
    CSensorModule** link = &g_head;
    while (*link) {
        CSensorModule* m = *link;
        const bool remove =
            (allow && !ListContains(allow, m->m_type)) || (deny && ListContains(deny, m->m_type));
        if (remove) {
            *link = m->m_next;
            m->m_next = nullptr;
            --g_count;
        } else {
            link = &m->m_next;
        }
    }
}

int GetSensorIdSemaphore() {
    return g_sensorIdSemaphore;
}

void UnregisterSensorModule(CSensorModule* module) {
    for (CSensorModule** link = &g_head; *link; link = &(*link)->m_next) {
        if (*link == module) {
            *link = module->m_next;
            // Cleared so the unlinked module keeps no pointer into the registry. A module that is
            // no longer listed is not found here, and the count stays right.
            module->m_next = nullptr;
            --g_count;
            return;
        }
    }
}
