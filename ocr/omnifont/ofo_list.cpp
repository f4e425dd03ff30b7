/*
 * Keeps doubly linked lists whose links sit at the start of the caller's own records, so nothing
 * is allocated or freed here. An empty list has both head and tail null, and each insert or
 * removal updates both ends along with the neighbours. Nodes usually start in a pool cut from one
 * memory block, move between lists by pop and push, and can be placed by a 32-bit key in
 * descending order. Positions count from 0 at the head.
 */
#include "ocr/omnifont/ofo_list.h"

#include <cstdio>
#include <cstring>

// An empty list gives a null node. Otherwise the node comes back with both links cleared, no
// longer pointing into the list.
void ListPopHead(OfoLink** node, OfoList* list) {
    OfoLink* head = list->head;
    *node = head;
    if (!head)
        return;
    list->head = head->next;
    if (list->head)
        list->head->prev = nullptr;
    else
        list->tail = nullptr;
    head->prev = head->next = nullptr;
}

void ListPopTail(OfoLink** node, OfoList* list) {
    OfoLink* tail = list->tail;
    *node = tail;
    if (!tail)
        return;
    list->tail = tail->prev;
    if (list->tail)
        list->tail->next = nullptr;
    else
        list->head = nullptr;
    tail->prev = tail->next = nullptr;
}

void ListPushHead(OfoLink* node, OfoList* list) {
    node->prev = nullptr;
    node->next = list->head;
    if (list->head)
        list->head->prev = node;
    else
        list->tail = node;
    list->head = node;
}

void ListPushTail(OfoLink* node, OfoList* list) {
    node->next = nullptr;
    node->prev = list->tail;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
}

void ListNext(OfoLink** node, OfoLink* current) {
    *node = current ? current->next : nullptr;
}

// The node must belong to this list: a missing neighbour is taken to mean that it is the head or
// the tail, and that end of the list is overwritten.
static void Unlink(OfoLink* node, OfoList* list) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->prev = node->next = nullptr;
}

// The output is cleared before any check, so it is null after every failure. Callers that don't
// need the removed node may pass null for it.
int32_t ListRemoveAt(OfoLink** node, OfoList* list, int32_t index) {
    if (node)
        *node = nullptr;
    if (!list)
        return kOfoListRemoveNoList;
    if (!list->head)
        return kOfoListRemoveEmpty;
    if (index < 0)
        return kOfoListRemoveBeyond;
    OfoLink* at = list->head;
    for (int32_t i = 0; i < index && at; ++i)
        at = at->next;
    if (!at)
        return kOfoListRemoveBeyond;
    Unlink(at, list);
    if (node)
        *node = at;
    return 0;
}

// The index is the position the node will have. In A B C, index 2 gives A B node C, and index 3,
// the length, appends. An index of 0 or less pushes at the head and is the only one an empty list
// accepts.
int32_t ListInsertAt(OfoLink* node, OfoList* list, int32_t index) {
    if (!list)
        return kOfoListInsertNoList;
    if (index <= 0) {
        ListPushHead(node, list);
        return 0;
    }
    if (!list->head)
        return kOfoListInsertEmpty;
    OfoLink* before = list->head;
    // Counting from 1 stops at the node before the wanted position.
    for (int32_t i = 1; i < index && before; ++i)
        before = before->next;
    if (!before) // an index past the length is the caller's fault; nothing is linked
        return kOfoListInsertEmpty;
    node->prev = before;
    node->next = before->next;
    if (before->next)
        before->next->prev = node;
    else
        list->tail = node;
    before->next = node;
    return 0;
}

// keyWord counts 4-byte words from the start of the node. Copying the bytes reads the key without
// relying on the record's declared type.
static int32_t KeyOf(const OfoLink* node, int32_t keyWord) {
    int32_t key;
    std::memcpy(&key, reinterpret_cast<const char*>(node) + size_t(keyWord) * 4, sizeof key);
    return key;
}

static void InsertBefore(OfoLink* node, OfoLink* at, OfoList* list) {
    node->next = at;
    node->prev = at->prev;
    if (at->prev)
        at->prev->next = node;
    else
        list->head = node;
    at->prev = node;
}

static void InsertAfter(OfoLink* node, OfoLink* at, OfoList* list) {
    node->prev = at;
    node->next = at->next;
    if (at->next)
        at->next->prev = node;
    else
        list->tail = node;
    at->next = node;
}

// Keeps the list sorted from the largest key at the head to the smallest at the tail; the list
// must already be in that order and a hint must be one of its nodes. The hint only shortens the
// walk, though the place among equal keys can depend on the side the walk comes from.
void ListInsertSorted(OfoLink* node, OfoLink* hint, OfoList* list, int32_t keyWord) {
    if (!list->head) {
        ListPushHead(node, list);
        return;
    }
    // Keys are widened to 64 bits so that the distances between them cannot overflow.
    const int64_t key = KeyOf(node, keyWord);
    const int64_t headKey = KeyOf(list->head, keyWord);
    const int64_t tailKey = KeyOf(list->tail, keyWord);
    if (key >= headKey) {
        ListPushHead(node, list);
        return;
    }
    // Past this test the key lies strictly between those of tail and head, so the walks below find
    // a neighbour inside the list.
    if (key <= tailKey) {
        ListPushTail(node, list);
        return;
    }
    // Start from whichever of head, hint and tail lies nearest in key value.
    bool fromHead = false;
    OfoLink* start = list->tail;
    if (hint) {
        const int64_t hintKey = KeyOf(hint, keyWord);
        if (key > hintKey) {
            if (headKey - key < key - hintKey)
                fromHead = true;
            else
                start = hint; // walks towards the head
        } else {
            // The key is not above the hint's, so its place lies between hint and tail. With 90 70
            // 50 30 10, key 60 and a hint at 70, the hint is 10 away and the tail 50, so the walk
            // goes from 70 down to 50 and inserts before it.
            start = (key - tailKey < hintKey - key) ? list->tail : hint; // walks towards the tail
            if (start == hint) {
                OfoLink* at = hint;
                while (at && KeyOf(at, keyWord) >= key)
                    at = at->next;
                if (at)
                    InsertBefore(node, at, list);
                else
                    ListPushTail(node, list);
                return;
            }
        }
    } else {
        fromHead = headKey - key < key - tailKey;
    }
    if (fromHead) {
        OfoLink* at = list->head;
        while (at && KeyOf(at, keyWord) >= key)
            at = at->next;
        if (at)
            InsertBefore(node, at, list); // lands after equal keys
        else
            ListPushTail(node, list);
        return;
    }
    OfoLink* at = start;
    while (at && KeyOf(at, keyWord) <= key)
        at = at->prev;
    if (at)
        InsertAfter(node, at, list); // lands before equal keys
    else
        ListPushHead(node, list);
}

// Cuts memory into count nodes of nodeSize bytes, linked in address order. The block must hold
// count * nodeSize bytes and outlive the list. Whatever the list held before is forgotten, and
// only the link part of each node is written.
int32_t ListBuildPool(int32_t count, int32_t nodeSize, void* memory, OfoList* list) {
    if (!memory || !list)
        return kOfoListPoolNoMemory;
    if (count <= 0)
        return kOfoListPoolBadCount;
    if (nodeSize < int32_t(sizeof(OfoLink)))
        return kOfoListPoolBadSize;
    list->head = list->tail = nullptr;
    char* at = static_cast<char*>(memory);
    for (int32_t i = 0; i < count; ++i, at += nodeSize)
        ListPushTail(reinterpret_cast<OfoLink*>(at), list);
    return 0;
}

// Only the low 32 bits are kept, to suit the fixed eight-digit columns, so on a 64-bit platform
// the printed values are shortened addresses.
static unsigned Address(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu);
}

static void DumpNode(OfoPrintFn print, void* context, int number, const OfoLink* node) {
    char line[256];
    std::snprintf(line, sizeof line, "%06d: (0x%08x =>) 0x%08x (=> 0x%08x)\n", number, Address(node->prev),
                  Address(node), Address(node->next));
    print(context, line);
}

int32_t ListDump(const OfoList* list, OfoPrintFn print, void* context, bool abbreviated) {
    if (!list)
        return kOfoListDumpNoList;
    if (!print)
        return kOfoListDumpNoPrint;
    char line[256];
    std::snprintf(line, sizeof line, "For list 0x%08x\n", Address(list));
    print(context, line);
    std::snprintf(line, sizeof line, "pHead =  0x%08x, pTail = 0x%08x\n", Address(list->head),
                  Address(list->tail));
    print(context, line);
    print(context, "No.   : (Previous   =>) Current    (=> Next)\n");
    int number = 0;
    for (const OfoLink* node = list->head; node; node = node->next, ++number) {
        // The short form prints nodes 0 to 9, one dotted line and the last node. For 25 nodes that
        // is 0 to 9 and 24; the nodes between are still walked so that the last one carries its
        // true number.
        if (abbreviated && number >= 10) {
            if (number == 10)
                print(context, "................\n");
            if (node->next)
                continue;
        }
        DumpNode(print, context, number, node);
    }
    return 0;
}
