// CLinkListMgr<T>: a singly linked list of owned elements with an index by position, whose nodes
// are the element type itself plus a link. The shared colour, cluster and spectrum lists and the
// global object store's lists are instantiations; each element type's own list operations live
// with the engine that defines the type (a specialisation deriving from CLinkListBase<T>).
#pragma once

#include "foundation/stream/zor_stream.h"
#include "imaging/image/global_data_object.h"

#include <cstdint>
#include <memory>
#include <new>

// What the global object store needs of a list it keeps without knowing its element type.
class CGlobalObjectList {
public:
    virtual ~CGlobalObjectList() = default;
    // The 32-bit count, then each element's record; 0 or -78.
    virtual int Write(CZorOStream& stream) = 0;
    virtual int Read(CZorIStream& stream) = 0;
    // Unlinks and deletes the object when it is one of this list's elements.
    virtual bool RemoveObject(CGlobalDataObject* object) = 0;
    virtual int32_t GetCount() const = 0;
};

// T must offer a default constructor, SetId(number) and the virtual Write/Read of CGlobalDataObject.
template <class T> class CLinkListBase : public CGlobalObjectList {
public:
    class CNode : public T {
    public:
        CNode* next = nullptr;
    };

    CLinkListBase() = default;
    CLinkListBase(const CLinkListBase&) = delete;
    CLinkListBase& operator=(const CLinkListBase&) = delete;
    ~CLinkListBase() override { RemoveAll(); }

    int32_t GetCount() const override { return count; }
    // The element at a position; null outside the list or without an index.
    T* GetAt(int position) const {
        return index && position >= 0 && position < count ? index[position] : nullptr;
    }
    // Position -> element, count entries; null when empty.
    T* const* GetIndex() const { return index.get(); }
    T* GetHead() const { return head; }
    T* GetTail() const { return tail; }
    int32_t GetNextNumber() const { return nextNumber; }

    CNode* AppendNode() {
        CNode* node = new (std::nothrow) CNode();
        if (!node)
            return nullptr;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
        ++count;
        return node;
    }

    // A new, untaught element numbered after every earlier one; null when memory ran out.
    T* AddNew() {
        CNode* node = AppendNode();
        if (!node)
            return nullptr;
        ++nextNumber;
        node->SetId(nextNumber);
        return BuildIndex() ? node : nullptr;
    }

    bool BuildIndex() {
        index.reset();
        if (count <= 0)
            return true;
        index.reset(new (std::nothrow) T*[count]);
        if (!index)
            return false;
        int i = 0;
        for (CNode* n = head; n && i < count; n = n->next)
            index[i++] = n;
        return true;
    }

    void RemoveAll() {
        for (CNode* n = head; n;) {
            CNode* next = n->next;
            delete n;
            n = next;
        }
        head = tail = nullptr;
        index.reset();
        count = 0;
    }

    // False for a null element or one that is not in the list.
    bool Remove(T* element) {
        if (!element || !head)
            return false;
        if (count == 1) {
            if (head != element)
                return false;
            RemoveAll();
            return true;
        }
        CNode* previous = nullptr;
        CNode* n = head;
        while (n && n != element) {
            previous = n;
            n = n->next;
        }
        if (!n)
            return false;
        if (previous)
            previous->next = n->next;
        else
            head = n->next;
        if (tail == n)
            tail = previous;
        delete n;
        --count;
        // Positions shift: callers index again right away.
        BuildIndex();
        return true;
    }

    bool RemoveObject(CGlobalDataObject* object) override { return Remove(dynamic_cast<T*>(object)); }

    int Write(CZorOStream& stream) override {
        int r = stream.WriteInt(count);
        for (CNode* n = head; n && r == 0; n = n->next)
            r |= n->Write(stream);
        return r ? -78 : 0;
    }

    int Read(CZorIStream& stream) override {
        BeforeRead();
        RemoveAll();
        int32_t stored = 0;
        if (stream.ReadInt(&stored) != 0)
            return -78;
        while (count < stored) {
            T* element = AddNew();
            if (!element)
                return -64;
            if (element->Read(stream) != 0)
                return -78;
        }
        return 0;
    }

protected:
    // The colour list resets its match parameters before reading.
    virtual void BeforeRead() {}

    int32_t count = 0;
    std::unique_ptr<T*[]> index;
    CNode* head = nullptr;
    CNode* tail = nullptr;
    int32_t nextNumber = 0;
};

// Each element type specialises this with its own list operations.
template <class T> class CLinkListMgr;
