// The operations on a product's sensors: the list and the removal by name. Reading and changing a
// sensor's parameters (the sensor, reader, OCR and fixed-font levels) are not served yet: those
// answer the receiver fault "Unknown error", after the right check the operation will keep.
#include "services/soap/soap_support.h"

#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensorcmd/sensor_command.h"

#include "soapH.h"

#include <string>
#include <vector>

namespace {

int NotServed(soap* context) {
    return SoapReceiverFault(context, soapfault::kUnknownError);
}

int NotServedWithRight(soap* context) {
    return SoapHasRight(context, SOAP_RIGHT_SENSOR) ? NotServed(context) : SOAP_RESULT_UNAUTHORIZED;
}

} // namespace

int ZOR__SensorGetParams(soap* context, char*, char*, ZOR__SensorGetParamsResponse&) {
    return NotServed(context);
}
int ZOR__SensorSetParams(soap* context, char*, char*, ZOR__SensorParams*, ZOR__SensorSetParamsResponse&) {
    return NotServedWithRight(context);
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
