// CGlobalDataModel<T>: a named shared model holding an ordered list of
// elements, which it owns. How one element is written and read is given by
// the engine that defines T, through GlobalModelElementIo<T>.
#pragma once

#include "foundation/base/dllist.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/image/global_data_object.h"

#include <cstdint>
#include <new>

// Specialised by the engine that owns T: static int Write(T&, CZorOStream&) and
// static int Read(T&, CZorIStream&), each 0 or a stream failure.
template <class T> struct GlobalModelElementIo;

template <class T> class CGlobalDataModel : public CGlobalDataObject {
public:
    explicit CGlobalDataModel(int32_t type) { m_objectType = type; }
    ~CGlobalDataModel() override { DeleteElements(); }

    // The name, the element count, then each element.
    int Write(CZorOStream& stream) override {
        int r = CGlobalDataObject::Write(stream);
        r |= stream.WriteUInt(static_cast<uint32_t>(m_elements.GetCount()));
        for (auto pos = m_elements.GetHead(); pos && r == 0;)
            r |= GlobalModelElementIo<T>::Write(*DLList<T*>::GetNext(pos), stream);
        return r;
    }

    int Read(CZorIStream& stream) override {
        DeleteElements();
        int r = CGlobalDataObject::Read(stream);
        uint32_t count = 0;
        if (r != 0 || stream.ReadUInt(&count) != 0)
            return -78;
        for (uint32_t i = 0; i < count; ++i) {
            T* element = new (std::nothrow) T();
            if (!element)
                return -64;
            r = GlobalModelElementIo<T>::Read(*element, stream);
            if (r != 0 || !m_elements.AddTail(element)) {
                delete element;
                // A damaged element leaves the rest of the stream unreadable.
                return r != 0 ? r : -64;
            }
        }
        return 0;
    }

    DLList<T*>& Elements() { return m_elements; }

private:
    void DeleteElements() {
        for (auto pos = m_elements.GetHead(); pos;)
            delete DLList<T*>::GetNext(pos);
        m_elements.RemoveAll();
    }

    DLList<T*> m_elements;
};
