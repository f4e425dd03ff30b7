/*
 * Puts a version word before each record, so a file with another version is refused before its
 * record is read.
 */
#include "imaging/calib_store/versioned_file.h"

#include "foundation/params/param_file_stream.h"

bool OpenVersionedFile(CParamFileStream& file, const char* name, uint32_t version) {
    if (file.Open(name, CParamFileStream::Reading) != 0)
        return false;
    uint32_t stored = 0;
    return file.ReadUInt(&stored) == 0 && stored == version;
}

bool SaveVersionedFile(const char* name, uint32_t version,
                       const std::function<bool(CParamFileStream&)>& write) {
    CParamFileStream file;
    if (file.Open(name, CParamFileStream::Writing) != 0)
        return false;
    const bool ok = file.WriteUInt(version) == 0 && write(file);
    // Close comes first in the test so that it runs even after a failed write.
    return file.Close() == 0 && ok;
}
