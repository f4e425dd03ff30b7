// Feeds arbitrary bytes to the product file reader as the content of a decompressed product file,
// then groups the sensors read and writes the product back out.
#include <cstddef>
#include <cstdint>

#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/product/product.h"
#include "inspection/productfile/product_file.h"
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
    explicit FuzzModule(int16_t type) : CSensorModule(type, 1, "Fuzz", 0) {}
    CSensor* CreateSensor() override { return new FuzzSensor(this); }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallProductFileHooks();
    // A plain type, and the replication type so that grouping meets it as well.
    static FuzzModule plain(65);
    static FuzzModule replication(kReplicationSensorType);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CZorRawInStream in(data, static_cast<int>(size));
    CProduct product(false);
    if (!ReadProduct(&product, in))
        return 0;
    GroupSensors(&product);
    CPieceTableStream out;
    WriteProduct(&product, out);
    return 0;
}
