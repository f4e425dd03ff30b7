// Doubly linked list of values with head, tail and count. Nodes hold copies of the values; for
// pointer values the objects pointed to are never deleted by the list.
#pragma once

#include <cstdint>
#include <new>

template <class T> struct default_compare {
    bool operator()(const T& a, const T& b) const { return a == b; }
};

template <class T, class Compare = default_compare<T>> class DLList {
public:
    struct Node {
        T value;
        Node* next;
        Node* prev;
    };
    // A position is a node; iteration runs from the head (the oldest node) towards the tail.
    using Position = Node*;

    DLList() = default;
    DLList(const DLList&) = delete;
    DLList& operator=(const DLList&) = delete;
    virtual ~DLList() { RemoveAll(); }

    // False, with the list unchanged, when no node can be allocated.
    bool AddTail(const T& value) {
        Node* node = new (std::nothrow) Node{value, nullptr, m_pTail};
        if (!node)
            return false;
        if (m_pTail)
            m_pTail->next = node;
        else
            m_pHead = node;
        m_pTail = node;
        ++m_nCount;
        return true;
    }

    // False, with the list unchanged, when no node can be allocated.
    bool AddHead(const T& value) {
        Node* node = new (std::nothrow) Node{value, m_pHead, nullptr};
        if (!node)
            return false;
        if (m_pHead)
            m_pHead->prev = node;
        else
            m_pTail = node;
        m_pHead = node;
        ++m_nCount;
        return true;
    }

    Position GetHead() const { return m_pHead; }
    // The value at pos; pos moves on to the next node (null after the tail).
    static T& GetNext(Position& pos) {
        T& value = pos->value;
        pos = pos->next;
        return value;
    }
    int GetCount() const { return m_nCount; }

    // The first node whose value the list's comparison matches, null when none.
    Position Find(const T& value) const {
        for (Node* node = m_pHead; node; node = node->next)
            if (Compare()(node->value, value))
                return node;
        return nullptr;
    }

    // Unlinks and frees one node of this list.
    void Remove(Position node) {
        if (!node)
            return;
        (node->prev ? node->prev->next : m_pHead) = node->next;
        (node->next ? node->next->prev : m_pTail) = node->prev;
        delete node;
        --m_nCount;
    }

    void RemoveAll() {
        while (m_pHead) {
            Node* next = m_pHead->next;
            delete m_pHead;
            m_pHead = next;
        }
        m_pTail = nullptr;
        m_nCount = 0;
    }

protected:
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    int32_t m_nCount = 0;
};
