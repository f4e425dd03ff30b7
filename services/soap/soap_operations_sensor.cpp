// The operations on a product's sensors: the list, the removal by name, a new fixed-font OCR tool,
// and the parameters at four levels, each level's handler running the one below first: any tool's
// name, time-out and rectangle; an OCR tool's field strings; its reading parameters; its fixed-font
// record with the learn region.
#include "services/soap/soap_support.h"

#include "foundation/stream/piece_table_stream.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/sensorcmd/sensor_command.h"
#include "ocr/sensor/ocr_sensor.h"

#include "soapH.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The region kind of a rectangle. It is compared with the kind of a sensor's current region and
// also written as the first byte of the record that Load reads, so the value has to agree with the
// imaging side.
constexpr int kRectangleKind = 7;

bool IsOcrSensor(const CSensor* sensor) {
    return sensor && sensor->GetModuleId() == kOcrSensorType;
}

bool IsFixedFontOcrSensor(const CSensor* sensor) {
    // The module test must come first: fontType exists only in COCRSensor, and the cast is
    // unchecked. A null sensor also stops there.
    return IsOcrSensor(sensor) && static_cast<const COCRSensor*>(sensor)->fontType == 1;
}

const char* TrueFalse(bool value) {
    return value ? "true" : "false";
}

// An exact, case-sensitive match: "True", "1", empty text and null all count as false. Callers
// that must tell an absent value from a false one test the pointer before calling.
bool IsTrue(const char* text) {
    return text && std::strcmp(text, "true") == 0;
}

// The sensor level of the parameter transfer; each operation makes one on its stack.
class CSensorSoapIoHandler {
public:
    // Derived handlers inherit this constructor. The operation's choice of handler class decides
    // how many levels run: Handle makes one virtual call, and each override calls the level below
    // it.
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
    // Receives the faults and owns the objects made with soap_new_ for the response. They live as
    // long as the context's data, so the handlers never delete them.
    soap* m_context;
};

// A whole decimal int32; the empty text reads 0.
bool ParseInt32(const char* text, int32_t* value) {
    if (!*text) {
        *value = 0;
        return true;
    }
    // strtol reports overflow only through errno and never clears it, so an old error would reject
    // a valid number.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The range test matters where long has 64 bits: 3000000000 then converts without an error but
    // does not fit int32. Where long has 32 bits, errno catches it.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// The region record a sensor loads (tag 0): a rectangle, not calibrated, without reference, the
// corners in request order. The rectangle's own settings are kept from the sensor's current one.
bool WriteRectangleRecord(CZorOStream& out, const ZOR__ShapePointArray& rect, const CPolymorph* current) {
    // Settings carry over only from another rectangle. With no region, or one of another kind,
    // flags, parameters and range count are written as zero and no ranges follow.
    const bool keep = current && current->GetKind() == kRectangleKind;
    // Failures are collected in one flag and not returned at once. The caller then drops the whole
    // record, so a partly written one never reaches Load.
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
    // Corners go out as X, Y pairs, item 0 to item 3, without sorting, so the client's order
    // decides which corner is first.
    for (int i = 0; i < 4; ++i)
        failed |= out.WriteDouble(rect.item[i].X) != 0 || out.WriteDouble(rect.item[i].Y) != 0;
    failed |= out.WriteUChar(0) != 0;
    return !failed;
}

// Needs the product's busy flags held, as Handle does, because it reads the sensor's region in
// place. A fault can leave params partly filled.
int CSensorSoapIoHandler::GetParams(CSensor* sensor, ZOR__SensorParams* params) {
    params->Name = SoapStrDup(m_context, sensor->m_name);
    char timeout[16];
    // Sixteen bytes are enough: the longest int32 text, "-2147483648", takes 11 characters and the
    // terminator.
    std::snprintf(timeout, sizeof timeout, "%d", sensor->m_timeLimit1);
    params->Timeout = SoapStrDup(m_context, timeout);
    if (!params->Name || !params->Timeout)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    const CPolymorph* region = sensor->GetRegion();
    // The service describes a region by four corners only, so a tool with another kind of region,
    // or with none, cannot be read through any of the four levels.
    if (!region || region->GetKind() != kRectangleKind)
        return SoapSenderFault(m_context, soapfault::kBadSensorShape);
    params->BoundingRect = soap_new_ZOR__ShapePointArray(m_context);
    if (!params->BoundingRect)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    // The kind belongs to the region and the type to the shape inside it. The cast below relies on
    // the shape, so that is tested separately.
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
    // The size is set once all four corners are filled, so the array never announces items that
    // are not there.
    params->BoundingRect->__size = 4;
    return SOAP_OK;
}

// An absent member leaves the sensor's value alone. Order matters on failure: with a bad time-out
// the new name is already set, but the rectangle has not been touched.
int CSensorSoapIoHandler::SetParams(ZOR__SensorParams* params, CSensor* sensor) {
    // An empty name is treated like an absent one, so a request cannot leave the tool nameless.
    if (params->Name && *params->Name)
        sensor->SetName(params->Name);
    if (params->Timeout) {
        // Absent and empty differ here: a null Timeout keeps the old limit, while empty text
        // parses as 0 and sets it to 0.
        int32_t timeout = 0;
        if (!ParseInt32(params->Timeout, &timeout))
            return SoapSenderFault(m_context, soapfault::kInvalidParameter);
        sensor->m_timeLimit1 = timeout;
    }
    if (params->BoundingRect) {
        // WriteRectangleRecord reads exactly four points, so the count and the pointer are checked
        // before it runs.
        if (params->BoundingRect->__size != 4 || !params->BoundingRect->item)
            return SoapSenderFault(m_context, soapfault::kBadSensorShape);
        // The rectangle is not assigned to the region directly. It is packed into a record in
        // memory and handed to the sensor's own Load, the route a stored region takes.
        CPieceTableStream record;
        bool written = WriteRectangleRecord(record, *params->BoundingRect, sensor->GetRegion());
        // An OCR tool reads its four learn-region points after the region; they belong to the
        // fixed-font level, so the rectangle alone goes with the points the tool holds.
        if (IsOcrSensor(sensor)) {
            const auto* ocr = static_cast<const COCRSensor*>(sensor);
            // Starts with the result of the rectangle and stops at the first failed write. The
            // points come from the sensor itself, so loading them again changes nothing in the
            // learn region.
            for (int i = 0; written && i < 4; ++i)
                written = record.WriteDouble(ocr->LearnRegion[i].x) == 0 &&
                          record.WriteDouble(ocr->LearnRegion[i].y) == 0;
        }
        if (!written)
            return SoapReceiverFault(m_context, soapfault::kUnknownError);
        if (sensor->Load(record, 0) != 0)
            return SoapSenderFault(m_context, soapfault::kBadSensorShape);
    }
    return SOAP_OK;
}

// Runs the whole transfer for one request: finds the product, takes its flags, finds the sensor,
// makes the virtual call and undoes it all in reverse. From the lock on there is a single exit; a
// return added in between would leave the product locked and referenced.
int CSensorSoapIoHandler::Handle(const char* productName, const char* sensorName, ZOR__SensorParams* params,
                                 bool set) {
    CProduct* product = FindProductByName(productName ? productName : "");
    if (!product)
        return SoapSenderFault(m_context, soapfault::kNoSuchProduct);
    // Flag 1 is taken before flag 0 and released after it. The other operations here use the same
    // order; keep it, since two callers taking the flags in opposite order could wait for each
    // other.
    LockProduct(product, 1);
    LockProduct(product, 0);
    int result = SOAP_OK;
    // The pointer is good only while the flags are held, so the search and the transfer share one
    // locked section.
    CSensor* sensor = FindSensorByName(GetProductSensorRing(product), sensorName ? sensorName : "");
    if (!sensor) {
        result = SoapSenderFault(m_context, soapfault::kNoSuchSensor);
    } else if (params && set) {
        // Runs the override of the handler actually constructed. Each override casts params down
        // to its own type unchecked, so an operation must pair its handler with the matching
        // parameter object.
        result = SetParams(params, sensor);
        // Done even when SetParams returns a fault, because members applied before the failing one
        // have already changed the product.
        SetProductModified(product, 1);
    } else if (params) {
        // With null params neither branch runs: the request then only confirms that product and
        // sensor exist.
        result = GetParams(sensor, params);
    }
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    // Gives back the reference held since FindProductByName, and comes last because the unlocking
    // still uses the product.
    ReleaseProductRef(product);
    return result;
}

// An OCR tool's fielding: auto-fielding and its 50 field strings.
class CReaderSoapIoHandler : public CSensorSoapIoHandler {
public:
    using CSensorSoapIoHandler::CSensorSoapIoHandler;
    int GetParams(CSensor* sensor, ZOR__SensorParams* params) override;
    int SetParams(ZOR__SensorParams* params, CSensor* sensor) override;
};

// An OCR tool's reading parameters.
class COcrSoapIoHandler : public CReaderSoapIoHandler {
public:
    using CReaderSoapIoHandler::CReaderSoapIoHandler;
    int GetParams(CSensor* sensor, ZOR__SensorParams* params) override;
    int SetParams(ZOR__SensorParams* params, CSensor* sensor) override;
};

// A fixed-font OCR tool's record, learn region and marking.
class CFixedFontOcrSoapIoHandler : public COcrSoapIoHandler {
public:
    using COcrSoapIoHandler::COcrSoapIoHandler;
    int GetParams(CSensor* sensor, ZOR__SensorParams* params) override;
    int SetParams(ZOR__SensorParams* params, CSensor* sensor) override;

private:
    int SetRectAndLearnRegion(ZOR__FixedFontOCRParams* params, CSensor* sensor);
};

// The sensor level runs first, so a region that is not a rectangle is reported before the tool's
// type is looked at.
int CReaderSoapIoHandler::GetParams(CSensor* sensor, ZOR__SensorParams* base) {
    if (const int r = CSensorSoapIoHandler::GetParams(sensor, base))
        return r;
    // The guard for the casts below: fields belongs to COCRSensor, and this handler can be asked
    // for any sensor by name.
    if (!IsOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    auto* params = static_cast<ZOR__ReaderParams*>(base);
    const COCRFieldStrings& fields = static_cast<COCRSensor*>(sensor)->fields;
    params->AutoFielding = SoapStrDup(m_context, TrueFalse(fields.AutoFielding));
    if (!params->AutoFielding)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    // With auto-fielding off the strings are not sent, and FieldStrings stays as the response was
    // created.
    if (!fields.AutoFielding)
        return SOAP_OK;
    std::vector<std::string> strings;
    // Every field is sent, empty ones included, because a string's position is its field number.
    for (const CZORString& field : fields.FieldStrings)
        strings.emplace_back(static_cast<const char*>(field));
    return StringListToSoapArray(m_context, strings, params->FieldStrings)
               ? SOAP_OK
               : SoapReceiverFault(m_context, soapfault::kOutOfMemory);
}

// The sensor level is applied before the type test. On a tool that is not OCR, the name, time-out
// and rectangle are therefore already stored when the fault is returned.
int CReaderSoapIoHandler::SetParams(ZOR__SensorParams* base, CSensor* sensor) {
    if (const int r = CSensorSoapIoHandler::SetParams(base, sensor))
        return r;
    if (!IsOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    auto* params = static_cast<ZOR__ReaderParams*>(base);
    // Field strings are taken only along with "true"; with any other value they are ignored and
    // the tool keeps its own.
    if (!IsTrue(params->AutoFielding))
        return SOAP_OK;
    // The full set is required: a shorter list could not say which fields it means. The test
    // precedes the loop, so a wrong count changes no string.
    if (params->FieldStrings.__size != kOcrFieldCount || !params->FieldStrings.item)
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    COCRFieldStrings& fields = static_cast<COCRSensor*>(sensor)->fields;
    // A null item clears its field; it does not keep the old text.
    for (int i = 0; i < kOcrFieldCount; ++i)
        fields.FieldStrings[i] = params->FieldStrings.item[i] ? params->FieldStrings.item[i] : "";
    return SOAP_OK;
}

int COcrSoapIoHandler::GetParams(CSensor* sensor, ZOR__SensorParams* base) {
    // Unlike the reader level, this tests the type before running the level below, so a wrong tool
    // costs no work and, in SetParams, changes nothing.
    if (!IsOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    if (const int r = CReaderSoapIoHandler::GetParams(sensor, base))
        return r;
    auto* params = static_cast<ZOR__OCRParams*>(base);
    const COCRReaderParams& reader = static_cast<COCRSensor*>(sensor)->readerParams;
    params->MinContrast = reader.MinContrast;
    params->Score = reader.Score;
    // The signed flag bytes travel as unsigned ones. A stored -1 goes out as 255, and SetParams
    // turns 255 back into -1, so reading and writing back keeps the value.
    params->MatchStringDigitalRelearnBit = static_cast<unsigned char>(reader.MatchStringDigitalRelearnBit);
    params->MatchString = SoapStrDup(m_context, reader.MatchString);
    params->NumChar = reader.NumChar;
    params->NoSub = static_cast<unsigned char>(reader.NoSub);
    params->EnableString = static_cast<unsigned char>(reader.EnableString);
    // MatchString is the only allocation at this level, so one test at the end covers it.
    return params->MatchString ? SOAP_OK : SoapReceiverFault(m_context, soapfault::kOutOfMemory);
}

// These members have no "absent" state: all of them are overwritten at each call. A client that
// wants to change one value has to send the others as it read them.
int COcrSoapIoHandler::SetParams(ZOR__SensorParams* base, CSensor* sensor) {
    if (!IsOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    if (const int r = CReaderSoapIoHandler::SetParams(base, sensor))
        return r;
    auto* params = static_cast<ZOR__OCRParams*>(base);
    COCRReaderParams& reader = static_cast<COCRSensor*>(sensor)->readerParams;
    reader.MinContrast = params->MinContrast;
    reader.Score = params->Score;
    reader.MatchStringDigitalRelearnBit = static_cast<int8_t>(params->MatchStringDigitalRelearnBit);
    // A missing match string clears the stored one, in contrast to the optional texts of the
    // levels above and below.
    reader.MatchString = params->MatchString ? params->MatchString : "";
    reader.NumChar = params->NumChar;
    reader.NoSub = static_cast<int8_t>(params->NoSub);
    reader.EnableString = static_cast<int8_t>(params->EnableString);
    return SOAP_OK;
}

// The type test comes before all other levels, so an OCR tool whose fontType is not 1 is refused
// here although COcrSoapIoHandler would accept it.
int CFixedFontOcrSoapIoHandler::GetParams(CSensor* sensor, ZOR__SensorParams* base) {
    if (!IsFixedFontOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    if (const int r = COcrSoapIoHandler::GetParams(sensor, base))
        return r;
    auto* params = static_cast<ZOR__FixedFontOCRParams*>(base);
    const auto* ocr = static_cast<COCRSensor*>(sensor);
    const COCRFixedFontParams& record = ocr->fixedFont;
    params->LearnRegion.item = soap_new_ZOR__ShapePoint(m_context, 4);
    if (!params->LearnRegion.item)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    // The points keep their stored order, the same order in which SetRectAndLearnRegion writes
    // them back.
    for (int i = 0; i < 4; ++i) {
        params->LearnRegion.item[i].X = ocr->LearnRegion[i].x;
        params->LearnRegion.item[i].Y = ocr->LearnRegion[i].y;
    }
    params->LearnRegion.__size = 4;
    // The calibration character becomes a text of one character. A stored zero gives empty text,
    // and SetParams turns empty text back into zero.
    char xScale[32], yScale[32], calibration[2] = {record.CalibrationChar, '\0'}, score[8];
    // Eight significant digits hide the noise of the float: 0.1f is near 0.10000000149 and is sent
    // as "0.1". The longest such text, with sign and exponent, is well below 32 characters.
    std::snprintf(xScale, sizeof xScale, "%.8g", static_cast<double>(record.XScale));
    std::snprintf(yScale, sizeof yScale, "%.8g", static_cast<double>(record.YScale));
    std::snprintf(score, sizeof score, "%d", static_cast<int>(record.MinCharacterScore));
    params->FontName = SoapStrDup(m_context, ocr->FontName);
    // Only bit 4 of the drawing flags is exposed. SetParams changes that bit alone, so the other
    // flags survive a round trip.
    params->MarkInImage = SoapStrDup(m_context, TrueFalse((ocr->drawingFlags & 4) != 0));
    params->XScale = SoapStrDup(m_context, xScale);
    params->YScale = SoapStrDup(m_context, yScale);
    params->CalibrationChar = SoapStrDup(m_context, calibration);
    params->MinCharacterScore = SoapStrDup(m_context, score);
    // Two bits of one byte go out as separate texts: flags of 2 give TrainCondition "false" and
    // TrainContrast "true". The table at the end of SetParams uses the same bits and must stay in
    // step.
    params->TrainCondition = SoapStrDup(m_context, TrueFalse((record.calibrationFlags & 1) != 0));
    params->TrainContrast = SoapStrDup(m_context, TrueFalse((record.calibrationFlags & 2) != 0));
    params->ChecksumType = static_cast<ZOR__ChecksumType>(record.ChecksumType);
    params->ContrastType = static_cast<ZOR__ContrastType>(record.ContrastType);
    params->ImageCondition = static_cast<ZOR__ImageCondition>(record.ImageCondition);
    // The eight copies are tested together; until then none of them is read, so a null among them
    // does no harm.
    if (!params->FontName || !params->MarkInImage || !params->XScale || !params->YScale ||
        !params->CalibrationChar || !params->MinCharacterScore || !params->TrainCondition ||
        !params->TrainContrast)
        return SoapReceiverFault(m_context, soapfault::kOutOfMemory);
    return SOAP_OK;
}

// Loads rectangle and learn region in one record, since an OCR tool reads both in one pass.
// Without a rectangle it does nothing, so a learn region sent alone is ignored.
int CFixedFontOcrSoapIoHandler::SetRectAndLearnRegion(ZOR__FixedFontOCRParams* params, CSensor* sensor) {
    if (!params->BoundingRect)
        return SOAP_OK;
    if (params->BoundingRect->__size != 4 || !params->BoundingRect->item)
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    CPieceTableStream record;
    bool written = WriteRectangleRecord(record, *params->BoundingRect, sensor->GetRegion());
    // A rectangle must come with a complete learn region at this level. Nothing has reached the
    // sensor yet: the rectangle is only in the local record, which is dropped on return.
    if (params->LearnRegion.__size != 4 || !params->LearnRegion.item)
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    for (int i = 0; written && i < 4; ++i)
        written = record.WriteDouble(params->LearnRegion.item[i].X) == 0 &&
                  record.WriteDouble(params->LearnRegion.item[i].Y) == 0;
    if (!written)
        return SoapReceiverFault(m_context, soapfault::kUnknownError);
    if (sensor->Load(record, 0) != 0)
        return SoapSenderFault(m_context, soapfault::kBadSensorShape);
    // Loaded with the learn region: the sensor level must not load the rectangle again.
    params->BoundingRect = nullptr;
    return SOAP_OK;
}

// The order is deliberate: the regions first, as they must be loaded before the sensor level sees
// the request, then the mark, the lower levels, and the fixed-font record. A fault on the way
// keeps the steps already done.
int CFixedFontOcrSoapIoHandler::SetParams(ZOR__SensorParams* base, CSensor* sensor) {
    if (!IsFixedFontOcrSensor(sensor))
        return SoapSenderFault(m_context, soapfault::kInvalidParameter);
    auto* params = static_cast<ZOR__FixedFontOCRParams*>(base);
    auto* ocr = static_cast<COCRSensor*>(sensor);
    if (const int r = SetRectAndLearnRegion(params, sensor))
        return r;
    // Null keeps the mark. Any text other than "true", empty text included, removes it.
    if (params->MarkInImage) {
        if (IsTrue(params->MarkInImage))
            ocr->drawingFlags |= 4;
        else
            ocr->drawingFlags &= ~uint32_t{4};
    }
    // BoundingRect is null by now, so the sensor level applies only name and time-out.
    if (const int r = COcrSoapIoHandler::SetParams(base, sensor))
        return r;
    COCRFixedFontParams& record = ocr->fixedFont;
    // Text that parses only in part stores the part that does.
    if (params->XScale)
        record.XScale = std::strtof(params->XScale, nullptr);
    if (params->YScale)
        record.YScale = std::strtof(params->YScale, nullptr);
    if (params->CalibrationChar)
        record.CalibrationChar = params->CalibrationChar[0];
    // An enumeration cannot be null, so the Unspecified values stand for "keep the stored one",
    // here and in the next two tests.
    if (params->ChecksumType != CheckUnspecified)
        record.ChecksumType = static_cast<uint8_t>(params->ChecksumType);
    if (params->ContrastType != ContrastUnspecified)
        record.ContrastType = static_cast<uint8_t>(params->ContrastType);
    if (params->ImageCondition != ConditionUnspecified)
        record.ImageCondition = static_cast<uint8_t>(params->ImageCondition);
    if (params->MinCharacterScore) {
        const long score = std::strtol(params->MinCharacterScore, nullptr, 10);
        // The score is stored in a signed byte. Text "200" is out of range and leaves the old
        // score without a fault, while text without a number converts to 0 and is stored.
        if (score >= -128 && score <= 127)
            record.MinCharacterScore = static_cast<int8_t>(score);
    }
    // Pairs each text with its bit in calibrationFlags, so both follow one rule.
    const struct {
        const char* text;
        uint32_t bit;
    } flags[] = {{params->TrainCondition, 1}, {params->TrainContrast, 2}};
    for (const auto& f : flags) {
        // Empty text counts as absent here, while an empty MarkInImage clears its bit.
        if (!f.text || !*f.text)
            continue;
        if (IsTrue(f.text))
            record.calibrationFlags |= f.bit;
        else
            record.calibrationFlags &= ~f.bit;
    }
    return SOAP_OK;
}

} // namespace

// Uses the plain sensor handler, so it serves tools of any type as long as their region is a
// rectangle.
int ZOR__SensorGetParams(soap* context, char* Product, char* Sensor, ZOR__SensorGetParamsResponse& response) {
    CSensorSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, &response.Params, false);
}

int ZOR__SensorSetParams(soap* context, char* Product, char* Sensor, ZOR__SensorParams* Params,
                         ZOR__SensorSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    // The static type of the handler is the whole choice of level: an OCR tool set through this
    // operation gets name, time-out and rectangle only.
    CSensorSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, Params, true);
}
int ZOR__SensorDelete(soap* context, char* Product, char* Sensor, ZOR__SensorDeleteResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    CProduct* product = FindProductByName(Product ? Product : "");
    if (!product)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    // The starting value stands for "not found". It is neither 0 nor 1, so when no id turns up the
    // last line reports a missing sensor.
    int result = 2;
    int id = -1;
    LockProduct(product, 1);
    LockProduct(product, 0);
    // Only the id is kept. The removal takes the flags itself, so they must be released first, and
    // a sensor pointer could go stale in between.
    if (CSensor* sensor = FindSensorByName(GetProductSensorRing(product), Sensor ? Sensor : ""))
        id = sensor->m_id;
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    // The removal holds both busy flags itself, so no inspection or other client uses the tool meanwhile.
    if (id >= 0)
        result = RemoveSensorFromProduct(product, id);
    ReleaseProductRef(product);
    // A result of 1 means the sensor is still referenced and stays in the product; every other
    // non-zero result is reported as a missing sensor.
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
    // Names are copied while the flags are held, since the sensors may change afterwards. The
    // response is built from the copies after the release, which keeps the locked time short.
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
        names.emplace_back(static_cast<const char*>(s->m_name));
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    ReleaseProductRef(product);
    return StringListToSoapArray(context, names, response.Sensors)
               ? SOAP_OK
               : SoapReceiverFault(context, soapfault::kOutOfMemory);
}
int ZOR__ReaderGetParams(soap* context, char* Product, char* Sensor, ZOR__ReaderGetParamsResponse& response) {
    // Handle receives readerParams as its base type, and CReaderSoapIoHandler casts it back to
    // ZOR__ReaderParams.
    CReaderSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, &response.readerParams, false);
}
int ZOR__ReaderSetParams(soap* context, char* Product, char* Sensor, ZOR__ReaderParams* readerParams,
                         ZOR__ReaderSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    CReaderSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, readerParams, true);
}
int ZOR__OCRGetParams(soap* context, char* Product, char* Sensor, ZOR__OCRGetParamsResponse& response) {
    COcrSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, &response.params, false);
}
int ZOR__OCRSetParams(soap* context, char* Product, char* Sensor, ZOR__OCRParams* params,
                      ZOR__OCRSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    // Runs three levels, from the sensor's name up to the reading parameters. A fixed-font tool is
    // accepted too, but its record is not touched.
    COcrSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, params, true);
}
int ZOR__FixedFontOCRCreate(soap* context, char* Product, char* Sensor, ZOR__FixedFontOCRCreateResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    // A name is required, because the other operations find the tool by nothing else.
    if (!Sensor || !*Sensor)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    CProduct* product = FindProductByName(Product ? Product : "");
    if (!product)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    // Created before the flags are taken, so a failure here has only the product reference to give
    // back.
    CSensor* sensor = CreateSensor(kOcrSensorType);
    if (!sensor) {
        ReleaseProductRef(product);
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    // Named before it joins the product, so a search by name under the flags never meets it
    // unnamed.
    sensor->SetName(Sensor);
    LockProduct(product, 1);
    LockProduct(product, 0);
    AddSensorToProduct(product, sensor);
    // Set while the flags are still held: other operations that take them first see the tool with
    // fontType 1, which the fixed-font handler demands.
    static_cast<COCRSensor*>(sensor)->fontType = 1;
    UnlockProduct(product, 0);
    UnlockProduct(product, 1);
    ReleaseProductRef(product);
    return SOAP_OK;
}
int ZOR__FixedFontOCRGetParams(soap* context, char* Product, char* Sensor,
                               ZOR__FixedFontOCRGetParamsResponse& response) {
    CFixedFontOcrSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, &response.sensorParams, false);
}
int ZOR__FixedFontOCRSetParams(soap* context, char* Product, char* Sensor,
                               ZOR__FixedFontOCRParams* sensorParams, ZOR__FixedFontOCRSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SENSOR))
        return SOAP_RESULT_UNAUTHORIZED;
    // The widest handler: one request can set all four levels, and sensorParams is changed on the
    // way, as its rectangle is cleared once loaded.
    CFixedFontOcrSoapIoHandler handler(context);
    return handler.Handle(Product, Sensor, sensorParams, true);
}
