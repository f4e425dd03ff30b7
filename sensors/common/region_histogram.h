#pragma once
// The grey histogram of a tool's region and its sending to a client as a plot series: the colour
// tools' histogram upload.

#include <cstdint>

class CImageDraw;
class CPort;
class CSensor;
class CSensorOutput;
class CShapeOPPpoints;
struct TMState;

// The 256-bin grey histogram of the shape's pixels inside the image window: 0; -65 without a shape
// or when nothing of it lies in the image; the rasteriser's code when it fails.
int RegionGreyHistogram(const CShapeOPPpoints* shape, CImageDraw& image, uint32_t bins[256]);

// Sends the bins for the sensor's output with the marker value and the series kind: 0, or -78
// when the session cannot take it.
int SendToolHistogram(CSensor& sensor, CImageDraw& image, CSensorOutput& output, TMState* session,
                      CPort* port, const uint32_t bins[256], int32_t marker, int kind);
