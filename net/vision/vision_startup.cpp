// Fills the filter lookup tables in their place of the start-up sequence, before any filter or
// tool runs. Registered during static initialisation: the program links every layer whole.
#include "inspection/startup/startup_thread.h"
#include "vision/tables/filter_tables.h"

namespace {

struct VisionStartupSteps {
    VisionStartupSteps() { SetStartupStep(StartupStep::FilterTables, InitFilterTables); }
};
VisionStartupSteps g_visionStartupSteps;

} // namespace
