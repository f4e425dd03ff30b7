// The register-list manager: one list of each kind, always nine in the same
// order. The global manager is stored in "RLM_MANAGER.def"; every product
// owns another, stored in its product file.
#pragma once

#include "comms/register/register_list.h"

#include <array>
#include <memory>

constexpr int REGISTER_LIST_SLOTS = 9;
constexpr uint32_t RLM_MANAGER_STAMP = 0x20060405;
constexpr uint32_t RIGHT_REGISTER_LISTS = 256;

class CRegisterListManager {
public:
    virtual ~CRegisterListManager() = default;
    // 0 when every slot was attempted, -1 when a list could not be allocated.
    int CreateRegisterLists(void* owner);
    int UpdateAll(void* product, void* image);
    int SaveLists(CZorOStream& out);
    int LoadLists(CZorIStream& in);
    CRegisterList* List(int index) const;

private:
    std::array<std::unique_ptr<CRegisterList>, REGISTER_LIST_SLOTS> m_lists;
};

CRegisterListManager& GlobalRegisterLists();
int UpdateGlobalRegisterLists(void* product, void* image);
int LoadRegisterListFile();
int SaveRegisterListFile();
int InitRegisterLists();

// The manager of the product a 'g' selector names (-2 the session's, else a
// handle), held until released; installed by the product store.
struct RegisterListProductAccess {
    CRegisterListManager* (*acquire)(TMState* session, int16_t selector, void** held) = nullptr;
    void (*release)(void* held) = nullptr;
};
void SetRegisterListProductAccess(const RegisterListProductAccess& access);

// Product command 'g'; the status byte.
int RegisterListManagerCommand(TMState* session);
int RegisterListCommand(TMState* session, CRegisterListManager* manager);
