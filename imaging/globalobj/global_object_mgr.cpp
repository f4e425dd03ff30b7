/*
 * Keeps one named list of shared objects of a single type, stores it in a file and answers the
 * commands that inspect or change it. Objects come from NewObject, which asks the factory
 * registered for the type, and are then named by CreateUnique or filled by ReadObjects. The file
 * is a version number followed by what WriteObjects produces: a count, then the objects. List
 * functions take no lock themselves; HandleSubCommand takes the global lock around each use of the
 * list and saves after a change.
 */
#include "imaging/globalobj/global_object_mgr.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int kReplyTimeoutMs = 10000;
constexpr int kFactorySlots = 12;

enum : int { kDone = 0, kNoAccess = 2, kCouldNotCreate = 3, kNotFound = 6 };

// Indexed by object type. Static storage starts every slot as null, which NewObject takes as no
// factory registered.
std::atomic<GlobalObjectFactory> g_factories[kFactorySlots];

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

} // namespace

void RegisterGlobalObjectFactory(int32_t type, GlobalObjectFactory factory) {
    if (type >= 0 && type < kFactorySlots)
        g_factories[type].store(factory);
}

CZORString CGlobalObjectMgr::GetFileName() const {
    CZORString path(kDirectory);
    path += "/";
    path += m_name;
    path += ".go";
    return path;
}

CGlobalDataObject* CGlobalObjectMgr::NewObject() {
    // These types have no object here, whatever factory is registered.
    if (m_type == GLOBAL_SPECTRUM || m_type == 6 || m_type > 11)
        return nullptr;
    CGlobalDataObject* object = nullptr;
    // A registered factory comes first. Without one, a plain data object serves, except for the
    // two model types, which need their own element type and so yield null.
    if (m_type >= 0 && m_type < kFactorySlots && g_factories[m_type].load())
        object = g_factories[m_type].load()(m_type);
    else if (m_type != GLOBAL_COLOR_MODEL && m_type != GLOBAL_BLOB_MODEL)
        object = new (std::nothrow) CGlobalDataObject();
    if (object) {
        object->m_objectType = m_type;
        // The id is only borrowed here: m_nextId advances in CreateUnique, or in ReadObjects when
        // it renumbers.
        object->m_id = m_nextId;
    }
    return object;
}

CGlobalDataObject* CGlobalObjectMgr::FindByName(const char* name) const {
    // The first match in list order wins, and a null name is searched as an empty one.
    for (Position pos = GetHead(); pos;) {
        CGlobalDataObject* object = GetNext(pos);
        if (object->m_name.Compare(name ? name : "") == 0)
            return object;
    }
    return nullptr;
}

CGlobalDataObject* CGlobalObjectMgr::FindById(int32_t id) const {
    for (Position pos = GetHead(); pos;) {
        CGlobalDataObject* object = GetNext(pos);
        if (object->m_id == id)
            return object;
    }
    return nullptr;
}

CGlobalDataObject* CGlobalObjectMgr::CreateUnique() {
    CGlobalDataObject* object = NewObject();
    if (!object)
        return nullptr;
    ++m_nextId;
    char name[64];
    // With Model_1 and Model_3 in the list "Model", the loop stops at i = 2 and the object becomes
    // Model_2. The INT_MAX test comes before ++i could overflow.
    for (int i = 1;; ++i) {
        snprintf(name, sizeof name, "%s_%d", static_cast<const char*>(m_name), i);
        if (!FindByName(name))
            break;
        if (i == INT_MAX) {
            delete object;
            return nullptr;
        }
    }
    object->SetName(name);
    if (!AddTail(object)) {
        delete object;
        return nullptr;
    }
    return object;
}

int CGlobalObjectMgr::WriteObjects(CZorOStream& stream) {
    int r = stream.WriteUInt(static_cast<uint32_t>(GetCount()));
    for (Position pos = GetHead(); pos && r == 0;)
        r |= GetNext(pos)->Write(stream);
    return r;
}

// Appends to whatever the list already holds. Objects read before a failure stay in the list.
void CGlobalObjectMgr::ReadObjects(CZorIStream& stream, bool renumber) {
    uint32_t count = 0;
    if (stream.ReadUInt(&count) != 0)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        CGlobalDataObject* object = NewObject();
        if (!object)
            continue;
        if (object->Read(stream) != 0) {
            // The rest of the stream no longer lines up with object boundaries.
            delete object;
            return;
        }
        if (!AddTail(object)) {
            delete object;
            continue;
        }
        // Load asks for renumbering, so loaded objects get consecutive ids from this list's
        // counter; the store's ReadAll does not.
        if (renumber)
            object->m_id = m_nextId++;
    }
}

bool CGlobalObjectMgr::Save() {
    CDirCursor cursor;
    if (cursor.EnsureDirectory(kDirectory, false) != 0)
        return false;
    CParamFileStream file;
    if (file.Open(GetFileName(), CParamFileStream::Writing) != 0)
        return false;
    int r = file.WriteUInt(kFileVersion);
    if (r == 0)
        r = WriteObjects(file);
    // The file is closed even after a failed write, and a failed close also makes the save fail.
    int closed = file.Close();
    return r == 0 && closed == 0;
}

bool CGlobalObjectMgr::Load() {
    CParamFileStream file;
    // A file that cannot be opened, as before the first save, counts as success and leaves the
    // list as it was.
    if (file.Open(GetFileName(), CParamFileStream::Reading) != 0)
        return true;
    uint32_t version = 0;
    if (file.ReadUInt(&version) == 0 && version == kFileVersion)
        ReadObjects(file, true);
    return true;
}

void CGlobalObjectMgr::Remove(CGlobalDataObject* object) {
    for (Position pos = GetHead(); pos;) {
        // GetNext moves pos on before the node is unlinked, so the walk never steps from a removed
        // node. It runs to the end and drops each node holding this pointer.
        Position node = pos;
        if (GetNext(pos) == object)
            DLList::Remove(node);
    }
}

bool CGlobalObjectMgr::RemoveAndDelete(CGlobalDataObject* object) {
    Remove(object);
    delete object;
    return true;
}

void CGlobalObjectMgr::DeleteAll() {
    // The objects go first and the nodes after, so until RemoveAll the list holds dangling
    // pointers. Where other threads use the list, the caller must hold the global lock.
    for (Position pos = GetHead(); pos;)
        delete GetNext(pos);
    RemoveAll();
}

int CGlobalObjectMgr::HandleSubCommand(TMState* session, int sub) {
    CMsgStream* in = session->request;
    CMsgStream* out = session->reply;
    // Only the two queries, 'q' and 'Q', are open to sessions without the shared data right.
    if (sub != 'q' && sub != 'Q' && !HasAccessRights(session, RIGHT_SHARED_DATA))
        return kNoAccess;
    int status = kDone;
    // The tools read and learn into the lists on other threads under the global lock; every change
    // here takes it too, but no reply waits on the network while it is held.
    switch (sub) {
    case 'Q': {
        // The names are copied under the lock, because each send below may wait up to
        // kReplyTimeoutMs.
        std::vector<CZORString> names;
        {
            CGlobalLockGuard lock;
            for (Position pos = GetHead(); pos;)
                names.push_back(GetNext(pos)->m_name);
        }
        for (const CZORString& name : names) {
            StreamWriteString(out, QuoteString(name));
            if (MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
                break;
        }
        return kDone;
    }
    case 'q': {
        const CZORString name = ReadQuotedString(*in, -1);
        {
            CGlobalLockGuard lock;
            // Lookup and writing share one lock, so no thread that honours it can delete the
            // object in between. The send follows once the lock is released.
            CGlobalDataObject* object = FindByName(name);
            if (!object)
                return kNotFound;
            object->Write(*out);
        }
        MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
        return kDone;
    }
    case 'S': {
        const CZORString name = ReadQuotedString(*in, -1);
        CGlobalLockGuard lock;
        CGlobalDataObject* object = FindByName(name);
        if (!object)
            return kNotFound;
        object->Read(*in);
        break;
    }
    case 's': {
        CZORString name = ReadQuotedString(*in, -1);
        CZORString created;
        {
            CGlobalLockGuard lock;
            // A requested name that is already in use is refused before anything is created. An
            // empty name means the generated one is kept.
            if (!name.IsEmpty() && FindByName(name))
                return kNotFound;
            CGlobalDataObject* object = CreateUnique();
            if (!object)
                return kCouldNotCreate;
            if (!name.IsEmpty())
                object->m_name = name;
            // Copied while locked, since the object may be renamed or deleted before the reply is
            // built.
            created = object->m_name;
        }
        StreamWriteString(out, QuoteString(created));
        MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
        break;
    }
    case 'r': {
        // The old name comes first in the request, then the new one.
        const CZORString old = ReadQuotedString(*in, -1);
        CZORString name = ReadQuotedString(*in, -1);
        CGlobalLockGuard lock;
        CGlobalDataObject* object = FindByName(old);
        if (!object)
            return kNotFound;
        object->m_name = name;
        break;
    }
    case 'd': {
        const CZORString name = ReadQuotedString(*in, -1);
        CGlobalLockGuard lock;
        CGlobalDataObject* object = FindByName(name);
        if (!object)
            return kNotFound;
        RemoveAndDelete(object);
        break;
    }
    case 'D': {
        CGlobalLockGuard lock;
        DeleteAll();
        FsDelete(GetFileName());
        break;
    }
    default:
        return kNotFound;
    }
    // Every change is kept at once.
    CGlobalLockGuard lock;
    // Reached only by changing commands that succeeded: queries and failures have returned above.
    // The lock each case held ended with its scope, so this one is taken afresh.
    Save();
    ++m_changeCount;
    return status;
}
