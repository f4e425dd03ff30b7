// Reference-counted byte string with copy-on-write.
//
// A string is one pointer to the first character of a shared block; the block header (reference
// count, length, capacity, three 32-bit integers) sits immediately ahead of the characters. Copies
// share the block; reference counts are atomic and change without taking any lock, and every write
// first makes the block the writer's own. One string object is not shared between threads unguarded.
#pragma once

#include <cstdarg>

class CZORString {
public:
    CZORString() : m_pchData(nullptr) {}
    CZORString(char ch);
    CZORString(const char* text);
    CZORString(const char* text, int n);
    CZORString(const CZORString& other);
    virtual ~CZORString();

    CZORString& operator=(const CZORString& other);
    CZORString& operator=(const char* text);
    CZORString& operator=(char ch);
    void Empty();

    operator const char*() const { return m_pchData ? m_pchData : s_emptyText; }
    int GetLength() const;
    int GetCapacity() const;
    bool IsEmpty() const { return GetLength() == 0; }

    // (byte of this) minus (byte of text) at the first difference, as unsigned bytes.
    int Compare(const char* text) const;

    CZORString& operator+=(const CZORString& other);
    CZORString& operator+=(const char* text);
    CZORString& operator+=(char ch);
    // Appends exactly n bytes: the source is copied up to its first NUL, the rest filled with NUL.
    void Append(const char* text, int n);

    CZORString Mid(int start, int count) const;
    CZORString Mid(int start) const;
    CZORString Left(int n) const;
    CZORString Right(int n) const;
    void TrimLeft();
    void TrimRight();
    int Find(char ch, int start = 0) const;
    int ReverseFind(char ch) const;

    // Direct access: an unshared, writable buffer for at least n characters. GetBuffer keeps the
    // text, AllocBuffer does not. Null when memory is exhausted (the string is then empty).
    char* GetBuffer(int n);
    char* AllocBuffer(int n);
    // Ends direct writing: n = -1 measures up to the first NUL, otherwise the length becomes n
    // (cut to the capacity).
    void ReleaseBuffer(int n = -1);

    // printf-style formatting; 0 on success, -1 when memory ran out (the string is then empty).
    int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int FormatV(const char* format, va_list args);

protected:
    // Makes a block for n characters: capacity max(n, 64), length max(n, 0), count 1.
    static char* AllocData(int n);
    // Drops one reference to the block of these characters and frees it with the last one.
    static void ReleaseData(char* chars);

private:
    // Gives this string an unshared block of at least n characters. A replaced block is handed
    // back through oldBlock (still referenced) so that callers copying from it can release it
    // afterwards; keep copies the old text.
    char* Reserve(int n, bool keep, char** oldBlock);
    void AppendBytes(const char* src, int copy, int total);

    static const char s_emptyText[1];
    char* m_pchData;
};

bool operator==(const CZORString& a, const CZORString& b);
bool operator==(const CZORString& a, const char* b);
bool operator==(const char* a, const CZORString& b);
bool operator!=(const CZORString& a, const CZORString& b);
bool operator!=(const CZORString& a, const char* b);
bool operator!=(const char* a, const CZORString& b);
bool operator<(const CZORString& a, const CZORString& b);
bool operator<=(const CZORString& a, const CZORString& b);
bool operator>(const CZORString& a, const CZORString& b);
bool operator>=(const CZORString& a, const CZORString& b);

CZORString operator+(const CZORString& a, const CZORString& b);
CZORString operator+(const CZORString& a, const char* b);
CZORString operator+(const char* a, const CZORString& b);
CZORString operator+(const CZORString& a, char b);
CZORString operator+(char a, const CZORString& b);

// Comparison of two plain texts as unsigned bytes; a null pointer reads as the empty text.
int CompareStrings(const char* a, const char* b);
// Length of a text, 0 for a null pointer.
int StrLength(const char* text);
