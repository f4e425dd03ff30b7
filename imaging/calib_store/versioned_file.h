// The stored calibration files: a version word, then the record.
#pragma once

#include <cstdint>
#include <functional>

class CParamFileStream;

// Opens the file for reading and takes its version word: true when the file is there and the
// word is the expected version.
bool OpenVersionedFile(CParamFileStream& file, const char* name, uint32_t version);
// Writes the version word, then the record by write, and closes the file; true when all
// succeeded. Only a closed file is committed to flash.
bool SaveVersionedFile(const char* name, uint32_t version,
                       const std::function<bool(CParamFileStream&)>& write);
