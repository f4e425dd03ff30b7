// Lists the results every tool type publishes by name ("name type" per line, after a line
// "tool <type> <name>"), as a freshly created tool of each type describes them. The stubs'
// result fields are checked against this list.
#include "imaging/image/result_desc.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"

#include <cstdio>

int main() {
    ComposeProgram();
    for (int n = 0; n < GetSensorModuleCount(); ++n) {
        CSensorModule* module = GetSensorModuleAt(n);
        CSensor* sensor = module ? CreateSensor(module->GetType()) : nullptr;
        if (!sensor)
            continue;
        std::printf("tool %d %s\n", module->GetType(), module->GetDisplayName());
        CResultDescList list;
        sensor->DescribeResults(list);
        for (int t = 0; t < list.GetTableCount(); ++t) {
            int count = 0;
            const CResultDesc* table = list.GetTable(t, &count);
            for (int i = 0; i < count; ++i)
                std::printf("%s %s\n", table[i].name, table[i].type);
        }
        delete sensor;
    }
    return 0;
}
