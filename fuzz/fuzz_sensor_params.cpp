// Feeds arbitrary bytes to the readers of tagged sensor records: a product's sensor list (first
// byte even) or one tag of the base parameters named by the second byte (first byte odd), then
// writes what was read back out.
#include <cstddef>
#include <cstdint>

#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/image/imaging_params.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

namespace {

class FuzzSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

class FuzzModule : public CSensorModule {
public:
    FuzzModule() : CSensorModule(65, 1, "Statistics", 0) {}
    CSensor* CreateSensor() override { return new FuzzSensor(this); }
};

FuzzModule& Module() {
    static FuzzModule module;
    return module;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    CPieceTableStream out;
    if ((data[0] & 1) == 0) {
        CProduct product(false);
        LoadProductSensors(in, product.m_sensorRing, &product);
        SaveProductSensors(product.m_sensorRing, &out);
        CImagingParams imaging;
        imaging.Read(in);
        imaging.Write(out);
        return 0;
    }
    FuzzSensor sensor(&Module());
    if (sensor.CreateInitialOutputs() != 0)
        return 0;
    if (sensor.Load(in, data[1]) == 0)
        sensor.Save(out, data[1]);
    sensor.SaveAll(out);
    return 0;
}
