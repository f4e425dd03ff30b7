// A script program as its owner keeps it: the class with its bytes, and the state of a
// transfer from a configuration client in header and data records.
#pragma once

#include "script/vm/java_class.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;
struct TMState;

class CJVM : public CJavaClass {
public:
    void Clear() { CJavaClass::Clear(); }
    // One transfer record after its id: 0, or -2 for a sub-tag other than 0 (header) and 4
    // (data). Whether the class parses is not part of the result.
    int SetParam(CZorIStream& stream);
    // Sends the program as a header record and data records of at most 250 bytes, each as
    // its own reply; a failed send does not change the result.
    int QueryParam(TMState* session, uint8_t id);
    // Writes the records of QueryParam into one stream, without sending.
    void WriteRecords(CZorOStream& stream, uint8_t id, int start, int count) const;
    int Load(CZorIStream& stream);
    int Save(CZorOStream& stream) const;
    bool GetAttribute(const char* name, CJavaAttribute* out) const { return FindAttribute(name, out); }

    uint32_t m_received = 0;
    // The length the last header announced; the class parses once as many bytes arrived.
    uint32_t m_announced = 0;
    uint8_t m_clientFlag = 0;
};
