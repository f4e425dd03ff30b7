// CGlobalObjectMgr: a named list of shared models of one kind ("Model": blob
// models, "Color": colour models), kept in "/GlobalObject/<name>.go", and the
// sub-commands of 'g' that list, read, write, create, rename and delete them.
#pragma once

#include "foundation/base/dllist.h"
#include "foundation/base/zor_string.h"
#include "imaging/image/global_data_object.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;
struct TMState;

// Object type codes of the shared data.
enum : int32_t {
    GLOBAL_COLOR_DATA = 0,
    GLOBAL_COLOR_MODEL = 1,
    GLOBAL_FOV_BALANCE = 3,
    GLOBAL_SPECTRUM = 4,
    GLOBAL_MODEL_SHAPES = 5,
    GLOBAL_BLOB_MODEL = 7,
};

// The engines that define the model elements register how to make an empty
// model of their type (a CGlobalDataModel<T>); until they do, no model of
// that type can be created or read.
using GlobalObjectFactory = CGlobalDataObject* (*)(int32_t type);
void RegisterGlobalObjectFactory(int32_t type, GlobalObjectFactory factory);

class CGlobalObjectMgr : public DLList<CGlobalDataObject*> {
public:
    static constexpr uint32_t kFileVersion = 0x20070810;
    static constexpr const char* kDirectory = "/GlobalObject";

    CGlobalObjectMgr(const char* name, int32_t type) : m_name(name), m_type(type) {}
    // Frees the nodes; objects are deleted by those who remove them.
    ~CGlobalObjectMgr() override = default;

    CGlobalDataObject* FindByName(const char* name) const;
    CGlobalDataObject* FindById(int32_t id) const;
    // A new empty object named "<list>_<n>" with the smallest free n from 1, appended; null on failure.
    CGlobalDataObject* CreateUnique();
    // False when the directory cannot be made or the file not written completely.
    bool Save();
    // Reads the file when present with the right version; always true.
    bool Load();
    int WriteObjects(CZorOStream& stream);
    void ReadObjects(CZorIStream& stream, bool renumber);
    void Remove(CGlobalDataObject* object);
    bool RemoveAndDelete(CGlobalDataObject* object);
    // Deletes every object.
    void DeleteAll();

    // One 'g' sub-command on this list; the command status.
    int HandleSubCommand(TMState* session, int sub);

    const char* GetName() const { return m_name; }
    int32_t GetType() const { return m_type; }
    int32_t GetChangeCount() const { return m_changeCount; }
    // A tool changed a model of the list (a learn).
    void NoteChange() { ++m_changeCount; }
    // "/GlobalObject/<name>.go"
    CZORString GetFileName() const;

private:
    CGlobalDataObject* NewObject();

    CZORString m_name;
    int32_t m_type = -1;
    int32_t m_nextId = 0;
    int32_t m_changeCount = 0;
};
