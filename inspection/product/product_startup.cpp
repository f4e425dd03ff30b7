// The sensor types and the products in their places of the start-up sequence. Registered during
// static initialisation: the program links every layer whole.
#include "imaging/image/image_services.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/startup/startup_thread.h"

namespace {

void StartProducts() {
    InstallSensorHooks();
    // Images hold a reference on the product they were taken for and give it back this way.
    SetReleaseProductHook([](CProduct* product) { ReleaseProductRef(product); });
    InitProducts();
}

struct ProductStartupSteps {
    ProductStartupSteps() {
        SetStartupStep(StartupStep::SensorModules, FilterSensorModules);
        SetStartupStep(StartupStep::Products, StartProducts);
    }
};
ProductStartupSteps g_productStartupSteps;

} // namespace
