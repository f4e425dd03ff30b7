#pragma once
// Windows bitmaps of the inspection image for clients: 8-bit grey with a grey palette, 24-bit for
// colour images and marked images, and a 1-bit blank bitmap when there is no image. Everything is
// written little-endian with the stream's raw write, never in its encoding.

class CZorOStream;
class CImageDraw;

// The image of the draw (which must hold one), sampled every step pixels, sized by the current
// camera driver. 0, or -4 when a header, the palette or a row could not be written.
int WriteImageBmp(CZorOStream& stream, CImageDraw& draw, int step, bool withMarks);
// 0, -1 when the row buffer cannot be allocated, -4 when a write fails.
int WriteBlankBmp(CZorOStream& stream, int step);
