/*
 * Implements a copy-on-write string whose handle is one pointer to characters, with a reference
 * count, length and capacity stored just ahead of them. A null pointer stands for the empty
 * string, and copying a string only raises the count. Most edits go through Reserve, which
 * supplies an unshared block, then write the characters and finish with ReleaseBuffer, which sets
 * the terminator and the length. When Reserve replaces a block it hands the old one back, so a
 * source lying inside it stays readable until the caller drops it.
 */
#include "foundation/base/zor_string.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Sits immediately ahead of the characters. The count is atomic and changes without any lock:
// strings are copied and destroyed while module locks are held, and taking the global lock there
// would invert the program's lock order (foundation/os/LOCK_ORDER.md).
struct StringHeader {
    std::atomic<int32_t> refs;
    // Counts characters without the terminator and may span embedded NULs, so it can exceed what
    // strlen reports.
    int32_t length;
    // Excludes the terminator, for which AllocData adds one more byte; ReleaseBuffer keeps length
    // at or below it.
    int32_t capacity;
};
static_assert(sizeof(StringHeader) == 3 * sizeof(int32_t));

// Every new block holds at least this many characters; there is no geometric growth beyond it.
constexpr int kMinCapacity = 64;

// The pointer must be non-null and point to the first character of a block from AllocData, as the
// header is found by stepping back a fixed distance.
StringHeader* Hdr(const char* chars) {
    return reinterpret_cast<StringHeader*>(const_cast<char*>(chars) - sizeof(StringHeader));
}

// The acquire load pairs with the decrement in ReleaseData: once the count reads 1, the former
// sharers have finished with the block and it may be written in place.
bool IsShared(const char* chars) {
    return Hdr(chars)->refs.load(std::memory_order_acquire) > 1;
}

// Relaxed order is enough because the caller already reaches the block through a live reference,
// so it cannot be freed meanwhile.
void AddRef(const char* chars) {
    Hdr(chars)->refs.fetch_add(1, std::memory_order_relaxed);
}

// isspace of the C locale; bytes from 0x80 up are never white space.
bool IsSpaceC(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int Min(int a, int b) {
    return a < b ? a : b;
}

} // namespace

const char CZORString::s_emptyText[1] = {'\0'};

// Returns a block with one reference, or null when memory is exhausted. A request for 10
// characters gets capacity 64, one for 100 gets exactly 100.
char* CZORString::AllocData(int n) {
    const int capacity = n > kMinCapacity ? n : kMinCapacity;
    void* raw = std::malloc(sizeof(StringHeader) + static_cast<size_t>(capacity) + 1);
    if (!raw)
        return nullptr;
    // The length is set to n before any character is written, so a constructor that fills exactly
    // n characters needs no ReleaseBuffer.
    auto* h = new (raw) StringHeader{{1}, n > 0 ? n : 0, capacity};
    char* chars = reinterpret_cast<char*>(h + 1);
    // The text reads as empty until ReleaseBuffer; no scan can leave the block.
    chars[0] = '\0';
    chars[h->length] = '\0';
    chars[capacity] = '\0';
    return chars;
}

void CZORString::ReleaseData(char* chars) {
    if (!chars)
        return;
    StringHeader* h = Hdr(chars);
    // fetch_sub returns the count before the decrement, so a result of 1 means this was the last
    // reference and the block is freed here.
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        h->~StringHeader();
        std::free(h);
    }
}

CZORString::CZORString(char ch) : m_pchData(AllocData(1)) {
    if (m_pchData) {
        m_pchData[0] = ch;
        m_pchData[1] = '\0';
    }
}

CZORString::CZORString(const char* text) : m_pchData(nullptr) {
    const int len = StrLength(text);
    // Empty or null text allocates nothing and leaves the handle null; so does a failed
    // allocation.
    if (len > 0 && (m_pchData = AllocData(len)) != nullptr) {
        std::memcpy(m_pchData, text, static_cast<size_t>(len));
        m_pchData[len] = '\0';
    }
}

CZORString::CZORString(const char* text, int n) : m_pchData(nullptr) {
    if (!text || n <= 0)
        return;
    // Stops at the first NUL or after n bytes, so text needs no terminator when n bytes are
    // readable.
    const int len = static_cast<int>(strnlen(text, static_cast<size_t>(n)));
    if (len > 0 && (m_pchData = AllocData(len)) != nullptr) {
        std::memcpy(m_pchData, text, static_cast<size_t>(len));
        m_pchData[len] = '\0';
    }
}

CZORString::CZORString(const CZORString& other) : m_pchData(other.m_pchData) {
    if (m_pchData)
        AddRef(m_pchData);
}

CZORString::~CZORString() {
    ReleaseData(m_pchData);
}

CZORString& CZORString::operator=(const CZORString& other) {
    // Covers self-assignment as well as two handles that already share a block or are both empty.
    if (m_pchData == other.m_pchData)
        return *this;
    if (other.m_pchData)
        AddRef(other.m_pchData);
    char* old = m_pchData;
    m_pchData = other.m_pchData;
    ReleaseData(old);
    return *this;
}

CZORString& CZORString::operator=(const char* text) {
    const int len = StrLength(text);
    if (len == 0) {
        Empty();
        return *this;
    }
    // The text may lie inside this string's own block: keep that block until it is copied.
    char* old = nullptr;
    if (char* p = Reserve(len, false, &old)) {
        // memmove, since an unshared block that is large enough is reused in place and text may
        // then overlap the destination.
        std::memmove(p, text, static_cast<size_t>(len));
        ReleaseBuffer(len);
    }
    ReleaseData(old);
    return *this;
}

CZORString& CZORString::operator=(char ch) {
    if (ch == '\0') {
        Empty();
        return *this;
    }
    // An unshared block needs no capacity check here, because no block holds fewer than
    // kMinCapacity characters.
    if (!m_pchData || IsShared(m_pchData)) {
        char* old = m_pchData;
        m_pchData = AllocData(1);
        ReleaseData(old);
    }
    if (m_pchData) {
        m_pchData[0] = ch;
        ReleaseBuffer(1);
    }
    return *this;
}

void CZORString::Empty() {
    char* old = m_pchData;
    m_pchData = nullptr;
    ReleaseData(old);
}

int CZORString::GetLength() const {
    return m_pchData ? Hdr(m_pchData)->length : 0;
}

int CZORString::GetCapacity() const {
    return m_pchData ? Hdr(m_pchData)->capacity : 0;
}

int CZORString::Compare(const char* text) const {
    return CompareStrings(*this, text);
}

// Makes m_pchData an unshared block for at least n characters. If a block was replaced, its
// reference passes to the caller through oldBlock, to be dropped with ReleaseData once nothing
// reads from it. When the allocation fails the handle is left null, so the string is then empty.
char* CZORString::Reserve(int n, bool keep, char** oldBlock) {
    *oldBlock = nullptr;
    if (!m_pchData)
        return m_pchData = AllocData(n);
    const StringHeader* h = Hdr(m_pchData);
    if (!IsShared(m_pchData) && h->capacity >= n)
        return m_pchData;
    char* fresh = AllocData(n);
    *oldBlock = m_pchData;
    m_pchData = fresh;
    if (fresh && keep) {
        // A request below the old length (trimming a shared text) cuts the copy to the new block.
        const int copy = Min(Min(h->length, h->capacity), Hdr(fresh)->capacity);
        std::memcpy(fresh, *oldBlock, static_cast<size_t>(copy));
        fresh[copy] = '\0';
        Hdr(fresh)->length = copy;
    }
    return fresh;
}

// Gives writable room for n characters with the present text kept; after writing, call
// ReleaseBuffer so that the stored length matches.
char* CZORString::GetBuffer(int n) {
    char* old = nullptr;
    char* p = Reserve(n, true, &old);
    ReleaseData(old);
    return p;
}

// Like GetBuffer, but the old text is not carried over to a new block, which saves the copy when
// everything will be overwritten.
char* CZORString::AllocBuffer(int n) {
    char* old = nullptr;
    char* p = Reserve(n, false, &old);
    ReleaseData(old);
    return p;
}

// Ends a direct write: a negative n measures the text up to its first NUL, and a larger n than the
// capacity is cut to it.
void CZORString::ReleaseBuffer(int n) {
    if (!m_pchData)
        return;
    // Never write a length into a block that other strings still read.
    if (IsShared(m_pchData) && !GetBuffer(Hdr(m_pchData)->capacity))
        return;
    // The header is looked up only now, because GetBuffer above may have moved the string to
    // another block.
    StringHeader* h = Hdr(m_pchData);
    if (n < 0)
        n = static_cast<int>(strnlen(m_pchData, static_cast<size_t>(h->capacity)));
    else if (n > h->capacity)
        n = h->capacity;
    m_pchData[n] = '\0';
    h->length = n;
}

// Appends copy bytes from src, then zeros until total bytes are added; copy must not exceed total.
// A sum that would overflow int leaves the string unchanged.
void CZORString::AppendBytes(const char* src, int copy, int total) {
    const int len = GetLength();
    if (total <= 0 || total > INT_MAX - len)
        return;
    // src may point into this string's own block (self-append): the old block stays referenced
    // until the bytes are copied.
    char* old = nullptr;
    if (char* p = Reserve(len + total, true, &old)) {
        std::memmove(p + len, src, static_cast<size_t>(copy));
        std::memset(p + len + copy, 0, static_cast<size_t>(total - copy));
        ReleaseBuffer(len + total);
    }
    ReleaseData(old);
}

CZORString& CZORString::operator+=(const CZORString& other) {
    const int len = other.GetLength();
    AppendBytes(other, len, len);
    return *this;
}

CZORString& CZORString::operator+=(const char* text) {
    const int len = StrLength(text);
    AppendBytes(text, len, len);
    return *this;
}

CZORString& CZORString::operator+=(char ch) {
    if (ch != '\0')
        AppendBytes(&ch, 1, 1);
    return *this;
}

void CZORString::Append(const char* text, int n) {
    if (!text || n <= 0)
        return;
    // The length always grows by n: appending "ab" with n = 5 adds the two letters and three NULs,
    // which count as characters.
    AppendBytes(text, static_cast<int>(strnlen(text, static_cast<size_t>(n))), n);
}

// Clamps the range to the text: on "abcde", Mid(2, 100) cuts count to 3 and gives "cde". A range
// covering everything returns a copy that shares the block.
CZORString CZORString::Mid(int start, int count) const {
    const int len = GetLength();
    if (start < 0)
        start = 0;
    if (start >= len)
        return CZORString();
    if (count > len - start)
        count = len - start;
    if (count <= 0)
        return CZORString();
    if (start == 0 && count == len)
        return *this;
    CZORString result;
    if (char* p = result.AllocBuffer(count)) {
        std::memcpy(p, m_pchData + start, static_cast<size_t>(count));
        result.ReleaseBuffer(count);
    }
    return result;
}

CZORString CZORString::Mid(int start) const {
    const int len = GetLength();
    // A negative start asks for the full length, since Mid then moves start to 0; a start past the
    // end gives a negative count but returns empty first.
    return Mid(start, start < 0 ? len : len - start);
}

CZORString CZORString::Left(int n) const {
    return n <= 0 ? CZORString() : Mid(0, n);
}

CZORString CZORString::Right(int n) const {
    const int len = GetLength();
    if (n <= 0)
        return CZORString();
    if (n >= len)
        return *this;
    return Mid(len - n, n);
}

// Builds the remainder as a new string and assigns it, so other handles on the old block keep
// their text; all white space leaves an empty string.
void CZORString::TrimLeft() {
    const int len = GetLength();
    if (len == 0 || !IsSpaceC(m_pchData[0]))
        return;
    int k = 0;
    while (k < len && IsSpaceC(m_pchData[k]))
        ++k;
    *this = Mid(k, len - k);
}

void CZORString::TrimRight() {
    const int len = GetLength();
    int p = len;
    while (p > 0 && IsSpaceC(m_pchData[p - 1]))
        --p;
    // An unshared block is shortened in place, while a shared one is copied first. Without
    // trailing white space nothing is touched.
    if (p < len && GetBuffer(p))
        ReleaseBuffer(p);
}

int CZORString::Find(char ch, int start) const {
    // The search runs over the stored length, so it also sees characters behind an embedded NUL.
    const int len = GetLength();
    if (start < 0 || start >= len)
        return -1;
    const void* hit = std::memchr(m_pchData + start, ch, static_cast<size_t>(len - start));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - m_pchData) : -1;
}

int CZORString::ReverseFind(char ch) const {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_pchData[i] == ch)
            return i;
    return -1;
}

int CZORString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int rc = FormatV(format, args);
    va_end(args);
    return rc;
}

int CZORString::FormatV(const char* format, va_list args) {
    if (!format) {
        Empty();
        return 0;
    }
    va_list probe;
    // Measuring consumes the argument list, so it works on a copy and args stays usable for the
    // real formatting below.
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed < 0) {
        Empty();
        return -1;
    }
    // Buffers grow 64, 192, 320, ... until the text fits; the size is computed rather than found by
    // repeated formatting.
    long long size = kMinCapacity;
    // Rounds the excess over 63 characters up to steps of 128, leaving room for the terminator:
    // needed 63 stays at 64, 64 gives 64 + 128 = 192, and 192 gives 320.
    if (needed > kMinCapacity - 1)
        size += (static_cast<long long>(needed - (kMinCapacity - 1)) + 127) / 128 * 128;
    char* fresh = size <= INT_MAX ? AllocData(static_cast<int>(size)) : nullptr;
    if (!fresh) {
        Empty();
        return -1;
    }
    // Always a fresh block: an argument (or the format) may point into this string's characters.
    std::vsnprintf(fresh, static_cast<size_t>(size), format, args);
    char* old = m_pchData;
    m_pchData = fresh;
    // AllocData recorded the whole buffer size as the length; this sets it to the characters
    // actually formatted.
    ReleaseBuffer(needed);
    ReleaseData(old);
    return 0;
}

// Compares as unsigned bytes up to the first NUL, with null read as empty. "ab" against "abc" ends
// at 0 - 99, so the result is negative.
int CompareStrings(const char* a, const char* b) {
    const auto* p = reinterpret_cast<const unsigned char*>(a ? a : "");
    const auto* q = reinterpret_cast<const unsigned char*>(b ? b : "");
    while (*p != 0 && *p == *q) {
        ++p;
        ++q;
    }
    return static_cast<int>(*p) - static_cast<int>(*q);
}

int StrLength(const char* text) {
    return text ? static_cast<int>(std::strlen(text)) : 0;
}

namespace {

// Orders by unsigned bytes over the stored lengths; a proper prefix orders first.
int CompareZor(const CZORString& a, const CZORString& b) {
    const int la = a.GetLength();
    const int lb = b.GetLength();
    const int c = std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b),
                              static_cast<size_t>(Min(la, lb)));
    // The common part decides first; only when it is equal does the shorter string order first, so
    // "ab" precedes "abc".
    if (c != 0)
        return c;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

} // namespace

// Compares stored lengths and all bytes, embedded NULs included, whereas the overloads taking
// const char* stop at the first NUL. "ab" padded with NULs therefore equals the literal "ab" but
// not a CZORString built from it.
bool operator==(const CZORString& a, const CZORString& b) {
    const int len = a.GetLength();
    return len == b.GetLength() && std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b),
                                               static_cast<size_t>(len)) == 0;
}
bool operator==(const CZORString& a, const char* b) {
    return CompareStrings(a, b) == 0;
}
bool operator==(const char* a, const CZORString& b) {
    return CompareStrings(a, b) == 0;
}
bool operator!=(const CZORString& a, const CZORString& b) {
    return !(a == b);
}
bool operator!=(const CZORString& a, const char* b) {
    return !(a == b);
}
bool operator!=(const char* a, const CZORString& b) {
    return !(a == b);
}
bool operator<(const CZORString& a, const CZORString& b) {
    return CompareZor(a, b) < 0;
}
bool operator<=(const CZORString& a, const CZORString& b) {
    return CompareZor(a, b) <= 0;
}
bool operator>(const CZORString& a, const CZORString& b) {
    return CompareZor(a, b) > 0;
}
bool operator>=(const CZORString& a, const CZORString& b) {
    return CompareZor(a, b) >= 0;
}

// The copy shares a's block at first; appending a non-empty b moves r to its own block, so a keeps
// its text.
CZORString operator+(const CZORString& a, const CZORString& b) {
    CZORString r(a);
    r += b;
    return r;
}

CZORString operator+(const CZORString& a, const char* b) {
    CZORString r(a);
    r += b;
    return r;
}

CZORString operator+(const char* a, const CZORString& b) {
    CZORString r(a);
    r += b;
    return r;
}

// Adding a NUL character appends nothing, so the result then equals a.
CZORString operator+(const CZORString& a, char b) {
    CZORString r(a);
    r += b;
    return r;
}

CZORString operator+(char a, const CZORString& b) {
    CZORString r(a);
    r += b;
    return r;
}
