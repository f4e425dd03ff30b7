// Every calibration transform of the camera, kept in "transformlist.trn" and exchanged with the
// host. Lookups that find nothing give the identity transform, so they never yield nothing.
#pragma once

#include "foundation/base/zor_array.h"
#include "imaging/calib/transform.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;
class CMsgStream;
class CPort;

// The one identity transform (id -1, "Identity"), made on first use and never changed.
const CTransform& GetIdentityTransform();

class CTransformList {
public:
    static constexpr uint32_t kVersionStamp = 0x20050614;
    static constexpr const char* kFileName = "transformlist.trn";
    // At most this many entries load from a file or a host message.
    static constexpr int kMaxEntries = 101;
    enum { ErrOpen = -75, ErrRecord = -79 };

    CTransformList();

    const CTransform& FindById(int id) const;
    const CTransform& FindByName(const char* text) const;
    // The transform at an index for changes; null outside the list.
    CTransform* GetAt(int index);
    int GetCount() const { return m_transforms.GetSize(); }

    // Appends a transform with the defaults, a fresh id and a unique name: its index, or -1
    // when memory runs out.
    int AddNew();
    // The new transform's id, -1 when none could be added.
    int16_t AddNewId();
    void RemoveById(int id);

    bool CalibrateById(CMsgStream& msg, CPort* channel, int id);
    // One reply per transform, then one holding only the end mark.
    bool SendToChannel(CMsgStream& msg, CPort* channel);
    // Replaces the list by the records of a host message. A message cut short, holding a record
    // that does not read or more than kMaxEntries records leaves the list as it was: false.
    bool ReadAll(CZorIStream& in);

    // The file: 0, ErrOpen or ErrRecord.
    int Save();
    // 0 (also when there is no file) or ErrRecord.
    int Load();

    // The file's content after the stream is open: 0 or ErrRecord.
    int WriteContent(CZorOStream& out);
    int ReadContent(CZorIStream& in);

    int32_t nextId = 1;

private:
    CZorArray<CTransform> m_transforms;
};

// The camera's list, loaded once at start-up.
CTransformList& GetTransformList();
