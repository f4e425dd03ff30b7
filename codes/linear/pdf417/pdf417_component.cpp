/*
 * Tries to read a composite symbol's two-dimensional component from the scan's crossings, first
 * with the row address pattern reader and then with the start and stop pattern reader. The first
 * composite found wins; otherwise the result is -75, with out empty and kind -1.
 */
#include "codes/linear/pdf417/pdf417_component.h"

#include "codes/linear/pdf417/pdf417_micro.h"
#include "codes/linear/pdf417/pdf417_std.h"

#include <memory>

int ReadCompositeComponent(CCrossPtList& crossings, const CPdfScan& scan, const CReaderSettings& settings,
                           uint8_t escape, uint8_t hex, CZORString& out, int* kind) {
    out = "";
    if (kind)
        *kind = -1;
    // CC-A and CC-B are framed by row address patterns, CC-C by start and stop patterns.
    for (int micro = 1; micro >= 0; --micro) {
        std::unique_ptr<CPDF417> pdf;
        if (micro)
            pdf = std::make_unique<CPDF417Micro>();
        else
            pdf = std::make_unique<CPDF417Std>();
        pdf->Configure(settings);
        pdf->m_scan = &scan;
        pdf->m_escape = escape;
        pdf->m_hex = hex;
        CZORString text;
        const int code = pdf->Decode(crossings, text);
        if (code == PDF_ERR_DEADLINE)
            return PDF_ERR_DEADLINE;
        if (code != 0)
            continue;
        // A successful decode is not enough: a plain PDF417 or MicroPDF417 symbol is passed over,
        // and its text never reaches out.
        const int k = pdf->m_kind;
        if (k == PDF_KIND_CCA || k == PDF_KIND_CCB || k == PDF_KIND_CCC) {
            out = text;
            if (kind)
                *kind = k;
            return 0;
        }
    }
    return -75;
}
