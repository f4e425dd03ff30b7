#pragma once
// Intrusive doubly linked lists: every node starts with a previous and a next link, a list
// is a (head, tail) pair. The reader keeps range nodes, learned characters, candidate cells
// and search levels in them. Failures carry the line-coded values line * 65536 + 256 + kind
// (kind 1 bad index or count, 2 missing pointer) that diagnostics compare against.

#include <cstdint>

struct OfoLink {
    OfoLink* prev = nullptr;
    OfoLink* next = nullptr;
};

struct OfoList {
    OfoLink* head = nullptr;
    OfoLink* tail = nullptr;
};

inline constexpr int32_t kOfoListRemoveNoList = 7471362;
inline constexpr int32_t kOfoListRemoveBeyond = 8192257;
inline constexpr int32_t kOfoListRemoveEmpty = 8585473;
inline constexpr int32_t kOfoListInsertNoList = 15008002;
inline constexpr int32_t kOfoListInsertEmpty = 15663361;
inline constexpr int32_t kOfoListPoolNoMemory = 11272450;
inline constexpr int32_t kOfoListPoolBadCount = 11600129;
inline constexpr int32_t kOfoListPoolBadSize = 11927809;
inline constexpr int32_t kOfoListDumpNoList = 2818306;
inline constexpr int32_t kOfoListDumpNoPrint = 3145986;

void ListPopHead(OfoLink** node, OfoList* list);
void ListPopTail(OfoLink** node, OfoList* list);
void ListPushHead(OfoLink* node, OfoList* list);
void ListPushTail(OfoLink* node, OfoList* list);
void ListNext(OfoLink** node, OfoLink* current);
int32_t ListRemoveAt(OfoLink** node, OfoList* list, int32_t index);
int32_t ListInsertAt(OfoLink* node, OfoList* list, int32_t index);
// Keeps the list in descending order of the int32 at word keyWord of each node (head largest).
void ListInsertSorted(OfoLink* node, OfoLink* hint, OfoList* list, int32_t keyWord);
// Links count nodes of nodeSize bytes, laid out one after another in memory, into list.
int32_t ListBuildPool(int32_t count, int32_t nodeSize, void* memory, OfoList* list);

using OfoPrintFn = void (*)(void* context, const char* line);
// Addresses print as eight hex digits (their low 32 bits) whatever the pointer size, so that
// dumps keep one layout.
int32_t ListDump(const OfoList* list, OfoPrintFn print, void* context, bool abbreviated);
