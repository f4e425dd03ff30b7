/*
 * Holds the shared object lists in one store and routes work to them by object type or command
 * letter. The two model lists are members that the store loads, saves and empties, while the
 * colour data and spectrum lists are outside pointers that may still be null. Saving runs through
 * the hooks that Init registers, and terminal commands pass through HandleCommand to the chosen
 * model list. WriteAll and ReadAll must keep the same order, as the stream carries no marks
 * between lists.
 */
#include "imaging/globalobj/global_object_store.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/save_registry.h"

namespace {

enum : int { kNotFound = 6 };

// Same save as SaveListsCheck, reported as 0 or -8 instead of true or false.
int SaveListsHook() {
    return GetGlobalObjectStore().SaveLists() ? 0 : -8;
}
bool SaveListsCheck() {
    return GetGlobalObjectStore().SaveLists();
}

} // namespace

PROGRAM_LINK("SetGlobalObjectLists", GetGlobalObjectStore().ColorData() && GetGlobalObjectStore().Spectra());

// The list destructors free only their nodes, so the models are deleted here. The colour data and
// spectrum lists belong to others and are left alone.
CGlobalObjectStore::~CGlobalObjectStore() {
    m_blobModels.DeleteAll();
    m_colorModels.DeleteAll();
}

bool CGlobalObjectStore::SaveLists() {
    // Tools learn into the lists on the inspection threads under the global lock.
    CGlobalLockGuard lock;
    return m_blobModels.Save() && m_colorModels.Save();
}

bool CGlobalObjectStore::Init() {
    if (!m_hooksRegistered) {
        m_hooksRegistered = true;
        RegisterSaveHook(&SaveListsHook);
        RegisterSaveCheck(&SaveListsCheck);
    }
    // Both loads run before the results are combined, so neither list is skipped because of the
    // other.
    bool blob = m_blobModels.Load();
    bool color = m_colorModels.Load();
    return blob && color;
}

// Null for all other types, including colour data and spectra, which callers must handle
// themselves.
CGlobalObjectMgr* CGlobalObjectStore::ListOf(int32_t type) {
    if (type == GLOBAL_COLOR_MODEL)
        return &m_colorModels;
    if (type == GLOBAL_BLOB_MODEL)
        return &m_blobModels;
    return nullptr;
}

bool CGlobalObjectStore::AddObject(CGlobalDataObject* object) {
    CGlobalObjectMgr* list = object ? ListOf(object->m_objectType) : nullptr;
    // Names must be unique within a list. On false the caller still owns the object; once added,
    // the list's delete functions will free it.
    if (!list || list->FindByName(object->m_name))
        return false;
    return list->AddTail(object);
}

bool CGlobalObjectStore::RemoveObject(CGlobalDataObject* object) {
    if (!object)
        return false;
    if (object->m_objectType == GLOBAL_COLOR_DATA)
        return m_colorData && m_colorData->RemoveObject(object);
    if (object->m_objectType == GLOBAL_SPECTRUM)
        return m_spectra && m_spectra->RemoveObject(object);
    CGlobalObjectMgr* list = ListOf(object->m_objectType);
    if (!list)
        return false;
    // This deletes the object too, so the caller's pointer is invalid afterwards.
    return list->RemoveAndDelete(object);
}

void CGlobalObjectStore::SetObjectList(int32_t type, CGlobalObjectList* list) {
    if (type == GLOBAL_COLOR_DATA)
        m_colorData = list;
    else if (type == GLOBAL_SPECTRUM)
        m_spectra = list;
}

int CGlobalObjectStore::WriteAll(CZorOStream& stream) {
    // A list not yet handed over is written as a single 0, which ReadAll consumes through its
    // dummy when it has no list either.
    int r = m_colorData ? m_colorData->Write(stream) : stream.WriteInt(0);
    if (r == 0)
        r = m_colorModels.WriteObjects(stream);
    if (r == 0)
        r = m_blobModels.WriteObjects(stream);
    if (r == 0)
        r = m_spectra ? m_spectra->Write(stream) : stream.WriteInt(0);
    return r;
}

int CGlobalObjectStore::ReadAll(CZorIStream& stream) {
    int32_t none = 0;
    int r = m_colorData ? m_colorData->Read(stream) : stream.ReadInt(&none);
    if (r != 0)
        return r;
    m_colorModels.ReadObjects(stream, false);
    m_blobModels.ReadObjects(stream, false);
    return m_spectra ? m_spectra->Read(stream) : stream.ReadInt(&none);
}

int CGlobalObjectStore::HandleCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kNotFound;
    CGlobalObjectMgr* list = nullptr;
    // The first byte picks the list and the second the sub-command, so "bQ" lists the names of the
    // blob models.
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
    // Built on the first call, so code running during start-up can use the store whatever the
    // order of static initialisation.
    static CGlobalObjectStore store;
    return store;
}

void SetGlobalObjectLists(CGlobalObjectList* colorData, CGlobalObjectList* spectra) {
    GetGlobalObjectStore().SetObjectList(GLOBAL_COLOR_DATA, colorData);
    GetGlobalObjectStore().SetObjectList(GLOBAL_SPECTRUM, spectra);
}

int GlobalObjectCommand(TMState* session) {
    return GetGlobalObjectStore().HandleCommand(session);
}
