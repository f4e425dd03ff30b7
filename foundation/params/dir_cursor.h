// A current directory on the flash file system and names composed relative to
// it. Composed paths stay within kMaxPath characters; longer ones are refused.
#pragma once

#include "foundation/flash/flash_store.h"

class CDirCursor {
public:
    static constexpr int kMaxPath = 254;

    CDirCursor() { m_path[0] = '\0'; }

    // -2 for a null or empty path; -8 when it does not exist or its absolute form
    // is too long; else it becomes the current directory.
    int SetDirectory(const char* path);
    // Makes sure the directory exists (creating it), optionally making it current.
    // -2 for a null, empty or too long path; -8 when it cannot be made or is not a directory.
    int EnsureDirectory(const char* path, bool makeCurrent);
    // Name of the first or next entry matching the pattern, or null.
    const char* FindFirst(const char* pattern);
    const char* FindNext();
    // 0; -8 when the file system refuses; -2 for a relative name too long to compose.
    int DeleteFile(const char* name);

    const char* GetDirectory() const { return m_path; }

private:
    static bool IsAbsolute(const char* path);
    // Composes a relative name behind the current directory; null when it would not fit.
    const char* Compose(const char* name);

    FsFind m_find{};
    char m_path[kMaxPath + 2]; // the directory, then room for a relative name
    int m_end = 0;             // length of the current directory within m_path
};
