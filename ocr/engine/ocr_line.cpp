// The line stage of a pass.
#include "ocr/engine/ocr_read.h"

int LineStage(OcrReader*, CAlarm*) {
    return 0;
}
