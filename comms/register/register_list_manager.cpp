/*
 * Keeps a set of register lists per manager and moves the global set between memory, its parameter
 * file and terminal requests. Start-up creates the save semaphore, registers the save hooks, fills
 * the slots and then loads the file, because loading goes into lists that already exist. Saving
 * and loading walk the slots in the same order, which the file layout depends on. A terminal
 * command picks a manager by selector, then a list by index, then an operation by letter.
 */
#include "comms/register/register_list_manager.h"

#include "foundation/users/access_list.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"

namespace {

constexpr char kFileName[] = "RLM_MANAGER.def";
constexpr int kSaveWaitMs = 1000;

// Bits by register type of what a space writes and what it refuses.
constexpr unsigned Types(std::initializer_list<int> types) {
    // Type t sets bit t, so Types({2}) is 4 and Types({1, 2, 3, 5, 7}) is 2 + 4 + 8 + 32 + 128 =
    // 174.
    unsigned bits = 0;
    for (int t : types)
        bits |= 1u << t;
    return bits;
}
// Equals 254: bit 0 stays clear because register types start at 1.
constexpr unsigned kAllTypes = Types({1, 2, 3, 4, 5, 6, 7});

CRegisterListManager g_global;
int32_t g_saveSemaphore = -1;
// Both pointers stay null until the product store installs them; a product selector is answered
// with 1 until then.
RegisterListProductAccess g_productAccess;

// The slot index doubles as the list kind. The result is null when memory runs out, so the caller
// has to test it.
std::unique_ptr<CRegisterList> MakeList(int index, void* owner) {
    CRegisterList* list = nullptr;
    switch (index) {
    case LIST_ZOR:
        list = new (std::nothrow) CZORRegisterList(owner);
        break;
    case LIST_MODBUS:
        list = new (std::nothrow) CModbusRegisterList(owner);
        break;
    case LIST_EIP_SINTS:
        list = new (std::nothrow) CAreaRegisterList(LIST_EIP_SINTS, owner, 256, kAllTypes, 0);
        break;
    case LIST_EIP_INTS:
        // Accepts type 2 alone: writable mask 4, refused mask 254 - 4 = 250. DINTs and REALs
        // follow the same pattern with their own type.
        list = new (std::nothrow)
            CAreaRegisterList(LIST_EIP_INTS, owner, 128, Types({2}), kAllTypes & ~Types({2}));
        break;
    case LIST_EIP_DINTS:
        list = new (std::nothrow)
            CAreaRegisterList(LIST_EIP_DINTS, owner, 64, Types({3}), kAllTypes & ~Types({3}));
        break;
    case LIST_EIP_REALS:
        list = new (std::nothrow)
            CAreaRegisterList(LIST_EIP_REALS, owner, 64, Types({5}), kAllTypes & ~Types({5}));
        break;
    case LIST_FANUC:
        list = new (std::nothrow) CFanucRegisterList(owner);
        break;
    default: // the two QNT lists
        // The masks 174 and 80 add up to 254, so a type is either written or refused. The index is
        // passed on as the kind because two slots share this branch.
        list = new (std::nothrow) CAreaRegisterList(index, owner, 60, Types({1, 2, 3, 5, 7}), Types({4, 6}));
        break;
    }
    return std::unique_ptr<CRegisterList>(list);
}

// Returns 1 without writing when the semaphore is not obtained in time, otherwise the result of
// the save.
int SaveUnderSemaphore() {
    if (KSTakeSemaphore(g_saveSemaphore, kSaveWaitMs) != 0)
        return 1;
    int r = SaveRegisterListFile();
    KSGiveSemaphore(g_saveSemaphore);
    return r;
}

bool SaveCheck() {
    return SaveUnderSemaphore() == 0;
}

} // namespace

// Stops with -1 at the first failed allocation and keeps the slots filled so far. A repeated call
// replaces the lists and destroys their tokens, so pointers from List must not be kept across it.
int CRegisterListManager::CreateRegisterLists(void* owner) {
    for (int i = 0; i < REGISTER_LIST_SLOTS; ++i) {
        auto list = MakeList(i, owner);
        if (!list)
            return -1;
        // A list whose Init fails is dropped; its slot stays as it was, and the walks below skip
        // empty slots.
        if (list->Init() == 0)
            m_lists[i] = std::move(list);
    }
    return 0;
}

CRegisterList* CRegisterListManager::List(int index) const {
    return index >= 0 && index < REGISTER_LIST_SLOTS ? m_lists[index].get() : nullptr;
}

// The first non-zero result ends the walk, so the lists after it are not updated in that pass.
int CRegisterListManager::UpdateAll(void* product, void* image) {
    for (auto& list : m_lists) {
        if (!list)
            continue;
        int r = list->UpdateTokens(product, image);
        if (r != 0)
            return r;
    }
    return 0;
}

int CRegisterListManager::SaveLists(CZorOStream& out) {
    for (auto& list : m_lists) {
        if (!list)
            continue;
        int r = list->Save(out);
        if (r != 0)
            return r;
    }
    return 0;
}

int CRegisterListManager::LoadLists(CZorIStream& in) {
    for (auto& list : m_lists) {
        if (!list)
            continue;
        int r = list->Load(in);
        if (r != 0)
            return r;
    }
    return 0;
}

CRegisterListManager& GlobalRegisterLists() {
    return g_global;
}

int UpdateGlobalRegisterLists(void* product, void* image) {
    return g_global.UpdateAll(product, image);
}

int LoadRegisterListFile() {
    CParamFileStream file;
    if (file.Open(kFileName, CParamFileStream::Reading) != 0)
        return 1;
    uint32_t stamp = 0;
    if (file.ReadUInt(&stamp) != 0 || stamp != RLM_MANAGER_STAMP) {
        file.Close();
        return 1;
    }
    g_global.LoadLists(file);
    int error = file.GetError();
    file.Close();
    return error;
}

int SaveRegisterListFile() {
    CParamFileStream file;
    if (file.Open(kFileName, CParamFileStream::Writing) != 0)
        return 1;
    file.WriteUInt(RLM_MANAGER_STAMP);
    // The stream error is taken before Close, which reports a result of its own. With both at 0, a
    // list result of -4 becomes the return value.
    int r = g_global.SaveLists(file);
    int error = file.GetError();
    int closed = file.Close();
    // A list that could not be written counts as a failed save as well.
    return error != 0 ? error : closed != 0 ? closed : r;
}

int InitRegisterLists() {
    if (g_saveSemaphore < 0)
        g_saveSemaphore = KSCreateSemaphore();
    RegisterSaveHook(SaveUnderSemaphore);
    RegisterSaveCheck(SaveCheck);
    g_global.CreateRegisterLists(nullptr);
    return LoadRegisterListFile();
}

void SetRegisterListProductAccess(const RegisterListProductAccess& access) {
    g_productAccess = access;
}

int RegisterListManagerCommand(TMState* session) {
    if (!session || !session->request)
        return 1;
    CMsgStream* in = session->request;
    // Peeked rather than read, because the byte may be the start of the selector.
    if (StreamPeekByte(in) == 'F') {
        StreamReadByte(in);
        if (!HasAccessRights(session, RIGHT_REGISTER_LISTS))
            return 2;
        return SaveRegisterListFile();
    }
    int16_t selector = StreamReadShort(in);
    if (selector == -1)
        return RegisterListCommand(session, &g_global);
    void* held = nullptr;
    CRegisterListManager* manager =
        g_productAccess.acquire ? g_productAccess.acquire(session, selector, &held) : nullptr;
    if (!manager)
        return 1;
    // The product manager is held until the command has finished, then released. A null manager
    // returns earlier without a release, so acquire must leave nothing held in that case.
    int status = RegisterListCommand(session, manager);
    if (g_productAccess.release)
        g_productAccess.release(held);
    return status;
}

int RegisterListCommand(TMState* session, CRegisterListManager* manager) {
    CMsgStream* in = session->request;
    int index = static_cast<int8_t>(StreamReadChar(in));
    if (index < 0 || index >= REGISTER_LIST_SLOTS)
        return 6;
    CRegisterList* list = manager ? manager->List(index) : nullptr;
    if (!list)
        return 3;
    int letter = StreamReadByte(in);
    // Queries need no right. The check comes before the switch, so an unknown letter from a
    // session without the right gets 2 rather than 6.
    if (letter != 'Q' && !HasAccessRights(session, RIGHT_REGISTER_LISTS))
        return 2;
    switch (letter) {
    case 'A':
        return list->AddTokenFromRequest(session);
    case 'D':
        return list->DeleteTokenFromRequest(session);
    case 'Q':
        return list->SendTokens(session);
    case 'S':
        return list->ReplaceTokenFromRequest(session);
    default:
        return 6;
    }
}
