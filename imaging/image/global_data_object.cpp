/*
 * Streams a named object as nothing but its quoted name and copies names between objects; the id,
 * flag, object type and use count stay out of the stream.
 */
#include "imaging/image/global_data_object.h"

#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"

int CGlobalDataObject::Write(CZorOStream& stream) {
    return stream.WriteString(QuoteString(m_name));
}

int CGlobalDataObject::Read(CZorIStream& stream) {
    m_name = ReadQuotedString(stream, -1);
    return stream.HasFailed() ? -78 : 0;
}

bool CGlobalDataObject::CopyNameFrom(const CGlobalDataObject& other, bool copy) {
    if (copy && &other != this)
        m_name = other.m_name;
    return true;
}
