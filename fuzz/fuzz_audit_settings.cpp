// The audit-event logger's settings ("FDA_LOGGING.log") as they come out of the parameter file's
// decompression: any bytes into the logger's reader, which takes the values only when whole.
#include "services/audit/fda_event_logger.h"

#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = KSInit() == 0;
    if (!ready)
        return 0;
    CFDAEventLogger logger;
    CZorRawInStream stream(data, static_cast<int>(size));
    logger.LoadSettingsFrom(stream);
    return 0;
}
