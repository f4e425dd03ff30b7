// The EtherNet/IP application data areas: four typed areas that scanners
// reach through data blocks and register lists and scripts write, and the
// 256-byte implicit area whose first 16 bytes are produced as I/O data.
// Values are stored least significant byte first. A refused call returns -1
// and changes nothing; offsets and indexes are unsigned.
#pragma once

#include <cstddef>
#include <cstdint>

class CZORString;
struct OutputStateRecord;

constexpr uint32_t kEipSintBytes = 256;
constexpr uint32_t kEipIntCount = 128;
constexpr uint32_t kEipDintCount = 64;
constexpr uint32_t kEipRealCount = 64;
constexpr uint32_t kEipImplicitBytes = 256;
constexpr uint32_t kEipImplicitWritableFrom = 32; // bytes below belong to the I/O exchange

int EipWriteSint8(uint32_t offset, uint8_t value);
int EipReadSint8(uint32_t offset, uint8_t* value);
int EipWriteSint16(uint32_t offset, int16_t value);
int EipReadSint16(uint32_t offset, int16_t* value);
int EipWriteSint32(uint32_t offset, int32_t value);
int EipReadSint32(uint32_t offset, int32_t* value);
int EipWriteSintFloat(uint32_t offset, float value);
int EipReadSintFloat(uint32_t offset, float* value);
int EipWriteSint64(uint32_t offset, int64_t value);
int EipReadSint64(uint32_t offset, int64_t* value);
int EipWriteSintDouble(uint32_t offset, double value);
int EipReadSintDouble(uint32_t offset, double* value);
// Writes length bytes of text and a NUL.
int EipWriteSintString(uint32_t offset, const char* text, uint32_t length);
// The text up to its NUL, which must lie inside the area; maxLength < 0: no limit,
// else the text must be shorter than it.
int EipReadSintString(uint32_t offset, CZORString* out, int maxLength = -1);
// Copies up to size - 1 bytes, stopping at a NUL or the area's end, and terminates.
int EipReadSintString(uint32_t offset, char* buffer, uint32_t size);

int EipWriteInt(uint32_t index, int16_t value);
int EipReadInt(uint32_t index, int16_t* value);
int EipWriteDint(uint32_t index, int32_t value);
int EipReadDint(uint32_t index, int32_t* value);
int EipWriteReal(uint32_t index, float value);
int EipReadReal(uint32_t index, float* value);
int EipWriteRealBits(uint32_t index, uint32_t bits);
int EipReadRealBits(uint32_t index, uint32_t* bits);

int EipReadImplicit(uint32_t offset, uint8_t* value);
int EipWriteImplicit(uint32_t offset, uint8_t value);

// Explicit data blocks, under the global lock: reads of blocks 3, 5, 7, 9 copy
// the SINT, INT, DINT, REAL area out (bytes copied), writes of blocks 2, 4, 6,
// 8 copy into them (0); -1 for another block or a length above 256.
int EipReadDataBlock(int block, uint8_t* buffer, size_t length);
int EipWriteDataBlock(int block, const uint8_t* data, size_t length);

// Implicit I/O: received output data goes to the implicit area from byte 16
// (at most 240 bytes) and its first 8 bytes become the remote input word of
// the given input-flag source; production copies the area's first bytes.
void EipConsumeImplicit(int flagSource, const uint8_t* data, size_t length);
size_t EipProduceImplicit(uint8_t* buffer, size_t length);
// The output-state listener: the 16-byte record into implicit bytes 0-15.
void EipStoreOutputState(const OutputStateRecord& record);

// Zeroes every area (tests).
void EipClearDataAreas();
