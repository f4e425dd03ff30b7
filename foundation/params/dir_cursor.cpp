/*
 * Keeps the current directory as a text prefix in one buffer and resolves names against it for the
 * flash file system calls. Relative names are written straight behind the prefix, at m_end, while
 * absolute ones are passed on as given. Searching and deleting cut the buffer back to the prefix
 * afterwards, so m_end must stay just past the directory's closing separator.
 */
#include "foundation/params/dir_cursor.h"

#include <cstring>

bool CDirCursor::IsAbsolute(const char* path) {
    // path[1] is read only once path[0] is known not to be the terminator, so an empty string
    // counts as relative.
    return path[0] == '/' || path[0] == '\\' || (path[0] != '\0' && path[1] == ':');
}

const char* CDirCursor::Compose(const char* name) {
    const size_t length = std::strlen(name);
    // With m_end at 10, a name of 244 characters still fits; one of 245 is refused before the
    // buffer is touched.
    if (static_cast<size_t>(m_end) + length > static_cast<size_t>(kMaxPath))
        return nullptr;
    std::memcpy(m_path + m_end, name, length + 1);
    return m_path;
}

int CDirCursor::SetDirectory(const char* path) {
    if (!path || !*path)
        return -2;
    char full[256];
    if (!FsGetFullPath(path, full))
        return -8;
    const size_t length = std::strlen(full);
    if (length >= static_cast<size_t>(kMaxPath))
        return -8;
    std::memcpy(m_path, full, length);
    m_path[length] = '/';
    m_path[length + 1] = '\0';
    m_end = static_cast<int>(length + 1);
    return 0;
}

int CDirCursor::EnsureDirectory(const char* path, bool makeCurrent) {
    if (!path || !*path)
        return -2;
    const bool absolute = IsAbsolute(path);
    const char* target = path;
    if (!absolute) {
        target = Compose(path);
        if (!target)
            return -2;
    } else if (makeCurrent && std::strlen(path) + 1 > static_cast<size_t>(kMaxPath)) {
        // It must fit, with the '/' appended, where the current directory is kept.
        return -2;
    }
    const int made = FsMakeDir(target);
    // Result 6 is let through like 0; the file info below then decides whether the target is a
    // directory.
    if (made != 0 && made != 6)
        return -8;
    FsFileInfo info{};
    if (FsGetFileInfo(target, &info) != 0 || !info.isDirectory)
        return -8;
    if (!makeCurrent) {
        m_path[m_end] = '\0';
        return 0;
    }
    if (absolute)
        std::strcpy(m_path, path);
    size_t length = std::strlen(m_path);
    // A composed path may be 254 characters long: the separator then lands at index 254 and the
    // terminator at 255, the buffer's last byte.
    if (m_path[length - 1] != '/' && m_path[length - 1] != '\\') {
        m_path[length++] = '/';
        m_path[length] = '\0';
    }
    m_end = static_cast<int>(length);
    return 0;
}

const char* CDirCursor::FindFirst(const char* pattern) {
    if (!pattern)
        return nullptr;
    const char* target = pattern;
    if (!IsAbsolute(pattern)) {
        target = Compose(pattern);
        if (!target)
            return nullptr;
    }
    const int result = FsFindFirst(target, &m_find);
    m_path[m_end] = '\0';
    return result == 0 ? m_find.filename : nullptr;
}

const char* CDirCursor::FindNext() {
    return FsFindNext(&m_find) == 0 ? m_find.filename : nullptr;
}

int CDirCursor::DeleteFile(const char* name) {
    if (!name)
        return -8;
    const char* target = name;
    if (!IsAbsolute(name)) {
        target = Compose(name);
        if (!target)
            return -2; // nothing deleted: not a success
    }
    const int result = FsDelete(target);
    m_path[m_end] = '\0';
    return result == 0 ? 0 : -8;
}
