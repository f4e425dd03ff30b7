// Data series of the edge line tools for configuration clients.
#include "sensors/edge/edge_line_find_sensor.h"

int CEdgeLineFindSensor::SendData(CImageDraw*, CSensorOutput*, int, TMState*, CPort*) {
    return 0;
}
