// The sensor types and the products in their places of the start-up sequence.
#include "inspection/product/product_startup.h"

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

} // namespace

void SetProductStartupSteps() {
    SetStartupStep(StartupStep::SensorModules, FilterSensorModules);
    SetStartupStep(StartupStep::Products, StartProducts);
}
