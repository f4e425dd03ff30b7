// The operations on a product's sensors: the list, the removal by name, and the sensor level of the
// parameters (name, time-out, rectangle). The reader, OCR and fixed-font levels are not served yet:
// those answer the receiver fault "Unknown error", after the right check the operation will keep.
#include "services/soap/soap_support.h"

#include "foundation/stream/piece_table_stream.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensorcmd/sensor_command.h"

#include "soapH.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kRectangleKind = 7;

// The sensor level of the parameter transfer; each operation makes one on its stack.
class CSensorSoapIoHandler {
public:
    explicit CSensorSoapIoHandler(soap* context) : m_context(context) {}
    virtual ~CSensorSoapIoHandler() = default;

    // Fills the parameter object from the sensor: 0 or a fault result.
    virtual int GetParams(CSensor* sensor, ZOR__SensorParams* params);
    // Applies the parameter object to the sensor, member by member: 0 or a fault result (the
    // members before the failing one stay applied).
    virtual int SetParams(ZOR__SensorParams* params, CSensor* sensor);

    // The frame of the get and set operations: the product held by its busy flags, the sensor by name.
    int Handle(const char* productName, const char* sensorName, ZOR__SensorParams* params, bool set);

protected:
    soap* m_context;
};

// A whole decimal int32; the empty text reads 0.
bool ParseInt32(const char* text, int32_t* value) {
    if (!*text) {
        *value = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// The region record a sensor loads (tag 0): a rectangle, not calibrated, without reference, the
// corners in request order. The rectangle's own settings are kept from the sensor's current one.
bool WriteRectangleRecord(CZorOStream& out, const ZOR__ShapePointArray& rect, const CPolymorph* current) {
    const bool keep = current && current->GetKind() == kRectangleKind;
    bool failed = out.WriteUChar(kRectangleKind) != 0;
    failed |= out.WriteBool(false) != 0;
    failed |= out.WriteShort(-1) != 0;
    failed |= out.WriteUChar(0) != 0 || out.WriteUChar(0) != 0 || out.WriteUChar(0) != 0;
    failed |= out.WriteUChar(keep ? current->kindFlags[0] : 0) != 0;
    failed |= out.WriteDouble(keep ? current->param : 0.0) != 0;
    failed |= out.WriteDouble(keep ? current->param2 : 0.0) != 0;
    const int32_t ranges = keep ? current->rangeCount : 0;
    failed |= out.WriteInt(ranges) != 0;
    for (int i = 0; i < ranges && i < CPolymorph::kMaxRanges; ++i)
        failed |= out.WriteDouble(current->ranges[i][0]) != 0 || out.WriteDouble(current->ranges[i][1]) != 0;
    for (int i = 0; i < 4; ++i)
        failed |= out.WriteDouble(rect.item[i].X) != 0 || out.WriteDouble(rect.item[i].Y) != 0;
    failed |= out.WriteUChar(0) != 0;
    return !failed;
}

int CSensorSoapIoHandler::GetParams(CSensor* sensor, ZOR__SensorParams* params) {
    params->Name = SoapStrDup(m_context, sensor->m_name);
    char timeout[16];
    std::snprintf(timeout, sizeof timeout, "%d", sensor->m_timeLimit1);
    params->Timeout = SoapStrDup(m_context, timeout);
    if (!params->Name || !params->Timeout)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    const CPolymorph* region = sensor->GetRegion();
    if (!region || region->GetKind() != kRectangleKind)
        return SoapSenderFault(m_context, soapfault::kBadSensorShape);
    params->BoundingRect = soap_new_ZOR__ShapePointArray(m_context);
    if (!params->BoundingRect)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    if (!region->shape || region->shape->GetType() != kShapeRect)
        return SoapReceiverFault(m_context, soapfault::kBadSensorShape);
    params->BoundingRect->item = soap_new_ZOR__ShapePoint(m_context, 4);
    if (!params->BoundingRect->item)
        return SoapReceiverFault(m_context, soapfault::kBadSensorShape);
    const auto& rect = static_cast<const CShapeOPPpointsRECT&>(*region->shape);
    for (int i = 0; i < 4; ++i) {
        params->BoundingRect->item[i].X = rect.corners[i].x;
        params->BoundingRect->item[i].Y = rect.corners[i].y;
    }
    params->BoundingRect->__size = 4;
    return SOAP_OK;
}

int CSensorSoapIoHandler::SetParams(ZOR__SensorParams* params, CSensor* sensor) {
    if (params->Name && *params->Name)
        sensor->SetName(params->Name);
    if (params->Timeout) {
        int32_t timeout = 0;
        if (!ParseInt32(params->Timeout, &timeout))
            return SoapSenderFault(m_context, soapfault::kInvalidParameter);
        sensor->m_timeLimit1 = timeout;
    }
    if (params->BoundingRect) {
        if (params->BoundingRect->__size != 4 || !params->BoundingRect->item)
            return SoapSenderFault(m_context, soapfault::kBadSensorShape);
        CPieceTableStream record;
        if (!WriteRectangleRecord(record, *params->BoundingRect, sensor->GetRegion()))
            return SoapReceiverFault(m_context, soapfault::kUnknownError);
        if (sensor->Load(record, 0) != 0)
            return SoapSenderFault(m_context, soapfault::kBadSensorShape);
    }
    return SOAP_OK;
}

int CSensorSoapIoHandler::Handle(const char* productName, const char* sensorName, ZOR__SensorParams* params,
                                 bool set) {
    CProduct* product = FindProductByName(productName ? productName : "");
    if (!product)
        return SoapSenderFault(m_context, soapfault::kNoSuchProduct);
    LockProduct(product, 1);
    LockProduct(product, 0);
    int result = SOAP_OK;
    CSensor* sensor = FindSensorByName(GetProductSensorRing(product), sensorName ? sensorName : "");
    if (!sensor) {
        result = SoapSenderFault(m_context, soapfault::kNoSuchSensor);
    } else if (params && set) {
        result = SetParams(params, sensor);
        SetProductModified(product, 1);
    } else if (params) {
        result = GetParams(sensor, params);
    }
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    ReleaseProductRef(product);
    return result;
}

int NotServed(soap* context) {
    return SoapReceiverFault(context, soapfault::kUnknownError);
}

int NotServedWithRight(soap* context) {
    return SoapHasRight(context, SOAP_RIGHT_SENSOR) ? NotServed(context) : SOAP_RESULT_UNAUTHORIZED;
}

} // namespace

int ZOR__SensorGetParams(soap* context, char* Product, char* Sensor, ZOR__SensorGetParamsResponse& response) {
    CSensorSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, &response.Params, false);
}

int ZOR__SensorSetParams(soap* context, char* Product, char* Sensor, ZOR__SensorParams* Params,
                         ZOR__SensorSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    CSensorSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, Params, true);
}
int ZOR__SensorDelete(soap* context, char* Product, char* Sensor, ZOR__SensorDeleteResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    CProduct* product = FindProductByName(Product ? Product : "");
    if (!product)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    int result = 2;
    int id = -1;
    LockProduct(product, 1);
    LockProduct(product, 0);
    if (CSensor* sensor = FindSensorByName(GetProductSensorRing(product), Sensor ? Sensor : ""))
        id = sensor->m_id;
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    // The removal holds both busy flags itself, so no inspection or other client uses the tool meanwhile.
    if (id >= 0)
        result = RemoveSensorFromProduct(product, id);
    if (result == 0)
        SetProductModified(product, 1);
    ReleaseProductRef(product);
    if (result == 1)
        return SoapSenderFault(context, soapfault::kSensorReferenced);
    return result == 0 ? SOAP_OK : SoapSenderFault(context, soapfault::kNoSuchSensor);
}

int ZOR__SensorGetList(soap* context, char* Product, ZOR__SensorGetListResponse& response) {
    CProduct* product = FindProductByName(Product ? Product : "");
    if (!product)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    std::vector<std::string> names;
    LockProduct(product, 1);
    LockProduct(product, 0);
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        names.emplace_back(static_cast<const char*>(s->m_name));
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    ReleaseProductRef(product);
    return StringListToSoapArray(context, names, response.Sensors)
               ? SOAP_OK
               : SoapReceiverFault(context, soapfault::kOutOfMemory);
}
int ZOR__ReaderGetParams(soap* context, char*, char*, ZOR__ReaderGetParamsResponse&) {
    return NotServed(context);
}
int ZOR__ReaderSetParams(soap* context, char*, char*, ZOR__ReaderParams*, ZOR__ReaderSetParamsResponse&) {
    return NotServedWithRight(context);
}
int ZOR__OCRGetParams(soap* context, char*, char*, ZOR__OCRGetParamsResponse&) {
    return NotServed(context);
}
int ZOR__OCRSetParams(soap* context, char*, char*, ZOR__OCRParams*, ZOR__OCRSetParamsResponse&) {
    return NotServedWithRight(context);
}
int ZOR__FixedFontOCRCreate(soap* context, char*, char*, ZOR__FixedFontOCRCreateResponse&) {
    return NotServedWithRight(context);
}
int ZOR__FixedFontOCRGetParams(soap* context, char*, char*, ZOR__FixedFontOCRGetParamsResponse&) {
    return NotServed(context);
}
int ZOR__FixedFontOCRSetParams(soap* context, char*, char*, ZOR__FixedFontOCRParams*,
                               ZOR__FixedFontOCRSetParamsResponse&) {
    return NotServedWithRight(context);
}
