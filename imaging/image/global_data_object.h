#pragma once
// Named shared data object: the base of images and of the trained data kept by the object store.

#include "foundation/base/zor_string.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;

class CGlobalDataObject {
public:
    CGlobalDataObject() = default;
    virtual ~CGlobalDataObject() = default;
    CGlobalDataObject(const CGlobalDataObject&) = delete;
    CGlobalDataObject& operator=(const CGlobalDataObject&) = delete;

    // Stream form: the quoted name. Both answer 0 or the stream's failure.
    virtual int Write(CZorOStream& stream);
    virtual int Read(CZorIStream& stream);

    CZORString GetName() const { return m_name; }
    void SetName(const char* name) { m_name = name; }
    // Always true; the name is taken only when copy is set.
    bool CopyNameFrom(const CGlobalDataObject& other, bool copy);

    CZORString m_name;
    int32_t m_id = -1;
    int32_t m_flag = 0;
    int32_t m_objectType = -1;
    // Tools that name this shared model; changed under the global lock.
    int32_t m_useCount = 0;
};
