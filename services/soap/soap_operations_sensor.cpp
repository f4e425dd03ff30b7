// The operations on a product's sensors. They are not served yet: each answers the receiver
// fault "Unknown error", after the right check the operation will keep.
#include "services/soap/soap_support.h"

#include "soapH.h"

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
int ZOR__SensorDelete(soap* context, char*, char*, ZOR__SensorDeleteResponse&) {
    return NotServedWithRight(context);
}
int ZOR__SensorGetList(soap* context, char*, ZOR__SensorGetListResponse&) {
    return NotServed(context);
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
