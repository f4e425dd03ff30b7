#pragma once
// What the two colour tools (colour monitoring and colour sorting) share: their deadline check, the
// level scale of their results, the flag lists their clients send and their histogram upload.

#include <cstdint>
#include <vector>

class CAlarm;
class CImageDraw;
class CPort;
class CSensor;
class CSensorOutput;
class CShapeOPPpoints;
class CZorIStream;
struct TMState;

// True once the run's deadline has passed; a run without one never expires.
bool ColorToolExpired(CAlarm* deadline);

// A mean level (0..255) in hundredths of a percent of full scale.
int ColorToolScaled(double mean);

// A flag count, then that many flag bytes, each read before it is kept: 0, or SENSOR_ERR_STREAM
// when the record ends early (the flags read so far stay in the list).
int ReadColorToolFlags(CZorIStream& s, std::vector<uint8_t>& flags);

// Sends the grey histogram of the tool's shape with the match index as its marker: the histogram
// upload both tools answer to a 'send data' request of kind 1.
int SendColorToolHistogram(CSensor& sensor, const CShapeOPPpoints* shape, CImageDraw& image,
                           CSensorOutput& output, int matchIndex, TMState* session, CPort* port);
