// Fielding of a text line and the checksum test and correction.
#include "ocr/engine/ocr_read.h"

int SetUpFielding(OcrReader*, const OcrFieldSpec*, CAlarm*) {
    return kOcrFieldingUnavailable;
}
void FreeFielding(OcrReader*) {}
int ApplyFielding(OcrReader*, CAlarm*) {
    return 0;
}
int FindBestValid(OcrReader*) {
    return 0;
}
int32_t FieldingStart(const OcrReader*) {
    return 0;
}
int32_t FieldingLength(const OcrReader*) {
    return 0;
}

void ChecksumTest(OcrReader* rd) {
    MakeResultList(rd, false);
    OcrCheckPair pairs[kOcrMaxResults];
    for (int32_t k = 0; k < rd->resultCount; ++k)
        pairs[k] = {rd->results[k].code, rd->results[k].symbolSet};
    if (rd->checksum && rd->checksum(rd->resultCount, pairs) == 0)
        rd->warnings &= ~kWarnChecksum;
    else
        rd->warnings |= kWarnChecksum;
}

int ChecksumCorrection(OcrReader*, CAlarm*) {
    return 0;
}
