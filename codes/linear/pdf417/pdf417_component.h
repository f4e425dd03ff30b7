#pragma once
// The 2-D component of a composite symbol, read from one scan line that crosses it. The linear
// symbol's reader places the line (it knows where the component stands); this reads what the line
// finds and accepts only a composite component, never a plain PDF417 or MicroPDF417.

#include "codes/linear/pdf417/pdf417.h"

// 0 with the component's element strings in out and its kind (PDF_KIND_CCA, PDF_KIND_CCB or
// PDF_KIND_CCC) in kind; -70 when the scan's deadline passed; -75 when the line crosses no
// component that reads. The crossings belong to scan.profile.
int ReadCompositeComponent(CCrossPtList& crossings, const CPdfScan& scan, const CReaderSettings& settings,
                           uint8_t escape, uint8_t hex, CZORString& out, int* kind = nullptr);
