/*
 * Adapts the handle-based calls of the virtual file system to the stream classes. Opening a path
 * yields a handle, transfers go through MoveInPieces, whose callback moves the bytes at a given
 * offset, and closing gives the handle back. A handle above 0 means open.
 */
#include "web/vfs/vfs_stream.h"

#include "web/vfs/vfs.h"

bool CZorVOFStream::Open(const char* path) {
    Close();
    m_handle = VfsOpen(path, true);
    return m_handle > 0;
}

void CZorVOFStream::Close() {
    if (m_handle > 0)
        VfsClose(m_handle);
    // Zero makes a second Close, such as the one in the destructor, do nothing.
    m_handle = 0;
}

int CZorVOFStream::Write(const void* buffer, int n) {
    const char* bytes = static_cast<const char*>(buffer);
    int r = MoveInPieces(n, m_handle > 0, [&](int offset, int count) {
        int moved = VfsWrite(m_handle, bytes + offset, count);
        // Nothing taken is a failure for a writer, not an end.
        return moved <= 0 ? (moved == 0 ? -1 : moved) : moved;
    });
    if (r != 0)
        SetState(StateFailed);
    return r;
}

bool CZorVIFStream::Open(const char* path) {
    if (m_handle > 0)
        return false;
    m_handle = VfsOpen(path, false);
    return m_handle > 0;
}

void CZorVIFStream::Close() {
    if (m_handle > 0)
        VfsClose(m_handle);
    m_handle = 0;
}

int CZorVIFStream::ReadBlock(void* buffer, int n) {
    char* bytes = static_cast<char*>(buffer);
    return MoveInPieces(n, m_handle > 0,
                        [&](int offset, int count) { return VfsRead(m_handle, bytes + offset, count); });
}
