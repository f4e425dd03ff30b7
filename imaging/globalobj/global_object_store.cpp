#include "imaging/globalobj/global_object_store.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/save_registry.h"

namespace {

enum : int { kNotFound = 6 };

int SaveListsHook() {
    return GetGlobalObjectStore().SaveLists() ? 0 : -8;
}
bool SaveListsCheck() {
    return GetGlobalObjectStore().SaveLists();
}

} // namespace

CGlobalObjectStore::~CGlobalObjectStore() {
    m_blobModels.DeleteAll();
    m_colorModels.DeleteAll();
}

bool CGlobalObjectStore::SaveLists() {
    return m_blobModels.Save() && m_colorModels.Save();
}

bool CGlobalObjectStore::Init() {
    if (!m_hooksRegistered) {
        m_hooksRegistered = true;
        RegisterSaveHook(&SaveListsHook);
        RegisterSaveCheck(&SaveListsCheck);
    }
    bool blob = m_blobModels.Load();
    bool color = m_colorModels.Load();
    return blob && color;
}

CGlobalObjectMgr* CGlobalObjectStore::ListOf(int32_t type) {
    if (type == GLOBAL_COLOR_MODEL)
        return &m_colorModels;
    if (type == GLOBAL_BLOB_MODEL)
        return &m_blobModels;
    return nullptr;
}

bool CGlobalObjectStore::AddObject(CGlobalDataObject* object) {
    CGlobalObjectMgr* list = object ? ListOf(object->m_objectType) : nullptr;
    if (!list || list->FindByName(object->m_name))
        return false;
    return list->AddTail(object);
}

bool CGlobalObjectStore::RemoveObject(CGlobalDataObject* object) {
    CGlobalObjectMgr* list = object ? ListOf(object->m_objectType) : nullptr;
    if (!list)
        return false;
    return list->RemoveAndDelete(object);
}

int CGlobalObjectStore::HandleCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kNotFound;
    CGlobalObjectMgr* list = nullptr;
    switch (StreamReadByte(session->request)) {
    case 'b':
        list = &m_blobModels;
        break;
    case 'c':
        list = &m_colorModels;
        break;
    default:
        return kNotFound;
    }
    return list->HandleSubCommand(session, StreamReadByte(session->request));
}

CGlobalObjectStore& GetGlobalObjectStore() {
    static CGlobalObjectStore store;
    return store;
}

int GlobalObjectCommand(TMState* session) {
    return GetGlobalObjectStore().HandleCommand(session);
}
