// The camera's SOAP service, in the definition language of soapcpp2. The build turns this file into
// the serializers, the dispatcher and the WSDL (services/soap/CMakeLists.txt); nothing generated is
// kept in the tree.
//
// After generation one small step (services/soap/relax_enum_ranges.cmake) removes the range test
// from the text-to-enumeration converters: a number that matches no symbol is kept as it is, and
// written back as that number. The enumerations have a fixed underlying type (int) so that such
// values are well defined.

//gsoap ZOR service name: ZorCamera
//gsoap ZOR service namespace: urn:morvantis:zor-camera
//gsoap ZOR service location: http://localhost:8080/
//gsoap ZOR schema namespace: urn:morvantis:zor-camera
//gsoap ZOR schema elementForm: qualified
//gsoap ZOR service style: document
//gsoap ZOR service encoding: literal

typedef char *xsd__anyType;

// The symbol names themselves are the texts in the XML, here and in the enumerations below, so
// renaming one changes the messages. The numbers 0 to 2 agree with what SoapScriptHooks::getState
// reports; a failed run's negative result there matches no symbol here.
enum ZOR__ScriptState : int { ScriptStopped = 0, ScriptStopping = 1, ScriptRunning = 2, ScriptJvmError = 3 };
enum ZOR__InspectionTimeoutType : int { ItoNoTimeout = 0, ItoTime = 1, ItoCount = 2 };
enum ZOR__InspectionResultsStringSelection : int { NoResultsString = 0, DLResultsString = 1, ScriptResultsString = 2 };
enum ZOR__ImageResolution : int { ImageFull = 0, ImageHalf = 1, ImageQuarter = 2 };
enum ZOR__InspectionMarkings : int {
    MarkNone = 0, MarkActive = 1, MarkInactive = 2, MarkDefault = 3, MarkAll = 4,
    MarkResult = 5, MarkPass = 6, MarkWarn = 7, MarkFail = 8
};
enum ZOR__InspectionImage : int { ImageNone = 0, ImageAll = 1, ImagePass = 2, ImageFail = 3 };
// Unlike in the enumerations above, zero does not mean "nothing given" here: -1 does, and 0 says
// the contrast is unknown. A zero-filled parameter object therefore does not read as unspecified.
enum ZOR__ContrastType : int {
    ContrastUnspecified = -1, ContrastUnknown = 0, ContrastDarkOnLight = 1, ContarstLightOnDark = 2
};
// Zero is a real choice, no checksum; a checksum setting that was not given is -1.
enum ZOR__ChecksumType : int {
    CheckUnspecified = -1, CheckNone = 0, CheckSemiM12 = 1, CheckSemiM13 = 2, CheckSemiT1 = 3,
    CheckSemi59 = 4, CheckAim630 = 5
};
// Unspecified is 0 here, not -1 as in the two enumerations before. The values skip 3, so a 3 sent
// as a number matches no symbol and goes back as 3.
enum ZOR__ImageCondition : int {
    ConditionUnspecified = 0, ConditionNormal = 1, ConditionTwoToneBkgnd = 2, ConditionHaloShadow = 4
};

// soapcpp2 takes a __size directly followed by a pointer as a repeated element, so these two
// members must stay together and in this order. StringListToSoapArray fills it: three names give
// __size 3 and three item elements, an empty list gives 0 and a null item.
struct ZOR__StringArray {
    int __size;
    char **item;
};

struct ZOR__ShapePoint {
    double X;
    double Y;
};

struct ZOR__ShapePointArray {
    int __size;
    // One block of __size points, not a table of pointers as in ZOR__StringArray; code that fills
    // it allocates whole points.
    struct ZOR__ShapePoint *item;
};

struct ZOR__InspectionTimeout {
    enum ZOR__InspectionTimeoutType TimeoutType;
    // Both numbers are plain values and so are written whatever TimeoutType says; neither can be
    // null to show that it does not apply.
    int Time;
    int Count;
};

struct ZOR__ProductParams {
    char *Name;
    // The schema gives this and ExposureTime the type xsd:anyType, so it does not hold a client to
    // one kind of value; the code that reads them has to check the content.
    xsd__anyType LightPattern;
    xsd__anyType ExposureTime;
    // Null when the request leaves the element out, so it needs a test before use. IsSaved below
    // is a value and cannot show that it was left out.
    struct ZOR__InspectionTimeout *Timeout;
    bool IsSaved;
};

struct ZOR__InspectionParams {
    int MaxDuration;
    enum ZOR__ImageResolution ImageResolution;
    enum ZOR__InspectionImage InspectionImage;
    enum ZOR__InspectionMarkings InspectionMarkings;
};

struct ZOR__InspectionResultsStringParams {
    enum ZOR__InspectionResultsStringSelection Selection;
    char *ScriptName;
};

struct ZOR__SystemStatus {
    char *FirmwareVersion;
    char *SerialNumber;
    char *MACAddress;
};

// The sensor types are classes, not structs, so that soapcpp2 writes the inheritance into the
// schema as type extensions. A derived object may then arrive, marked by xsi:type, where an
// operation takes a pointer to a base class.
class ZOR__SensorParams {
  public:
    char *Name;
    char *Timeout;
    struct ZOR__ShapePointArray *BoundingRect;
};

class ZOR__ReaderParams : public ZOR__SensorParams {
  public:
    char *AutoFielding;
    // Held by value, so "no strings" is a __size of 0; BoundingRect of the base class is a pointer
    // and shows absence by null.
    struct ZOR__StringArray FieldStrings;
};

class ZOR__OCRParams : public ZOR__ReaderParams {
  public:
    short MinContrast;
    short Score;
    // An unsigned char travels as xsd:unsignedByte, a number from 0 to 255, not as a character or
    // a true/false text.
    unsigned char MatchStringDigitalRelearnBit;
    char *MatchString;
    short NumChar;
    unsigned char NoSub;
    unsigned char EnableString;
};

// Inherited members come first on the wire: those of ZOR__SensorParams, then of ZOR__ReaderParams
// and ZOR__OCRParams, then these. Moving a member between the classes changes the schema of each
// type that inherits it.
class ZOR__FixedFontOCRParams : public ZOR__OCRParams {
  public:
    struct ZOR__ShapePointArray LearnRegion;
    char *XScale;
    char *YScale;
    char *CalibrationChar;
    enum ZOR__ChecksumType ChecksumType;
    enum ZOR__ContrastType ContrastType;
    enum ZOR__ImageCondition ImageCondition;
    char *FontName;
    char *MinCharacterScore;
    char *MarkInImage;
    char *TrainContrast;
    char *TrainCondition;
};

// ---- Operations, in the order the dispatcher matches them ----

struct ZOR__SensorGetParamsResponse { ZOR__SensorParams Params; };
// The last parameter, a reference, is the response; those before it are elements of the request,
// and the pointers among them may be null. The implementing function also gets the soap context as
// its first argument. It returns SOAP_OK, a fault, or an HTTP status such as
// SOAP_RESULT_UNAUTHORIZED.
int ZOR__SensorGetParams(char *Product, char *Sensor, struct ZOR__SensorGetParamsResponse &response);

struct ZOR__SensorSetParamsResponse { };
// Parameter names become element names, so Params here, readerParams, params and sensorParams
// below are each part of their own message; making them alike would break existing clients.
int ZOR__SensorSetParams(char *Product, char *Sensor, ZOR__SensorParams *Params,
                         struct ZOR__SensorSetParamsResponse &response);

struct ZOR__SensorDeleteResponse { };
// The empty response struct still makes an answer element, which tells the client that the call
// succeeded. Declaring no response would turn the operation into a one-way message.
int ZOR__SensorDelete(char *Product, char *Sensor, struct ZOR__SensorDeleteResponse &response);

struct ZOR__SensorGetListResponse { struct ZOR__StringArray Sensors; };
int ZOR__SensorGetList(char *Product, struct ZOR__SensorGetListResponse &response);

struct ZOR__ReaderGetParamsResponse { ZOR__ReaderParams readerParams; };
int ZOR__ReaderGetParams(char *Product, char *Sensor, struct ZOR__ReaderGetParamsResponse &response);

struct ZOR__ReaderSetParamsResponse { };
int ZOR__ReaderSetParams(char *Product, char *Sensor, ZOR__ReaderParams *readerParams,
                         struct ZOR__ReaderSetParamsResponse &response);

struct ZOR__OCRGetParamsResponse { ZOR__OCRParams params; };
int ZOR__OCRGetParams(char *Product, char *Sensor, struct ZOR__OCRGetParamsResponse &response);

struct ZOR__OCRSetParamsResponse { };
int ZOR__OCRSetParams(char *Product, char *Sensor, ZOR__OCRParams *params, struct ZOR__OCRSetParamsResponse &response);

struct ZOR__FixedFontOCRCreateResponse { };
int ZOR__FixedFontOCRCreate(char *Product, char *Sensor, struct ZOR__FixedFontOCRCreateResponse &response);

struct ZOR__FixedFontOCRGetParamsResponse { ZOR__FixedFontOCRParams sensorParams; };
int ZOR__FixedFontOCRGetParams(char *Product, char *Sensor, struct ZOR__FixedFontOCRGetParamsResponse &response);

struct ZOR__FixedFontOCRSetParamsResponse { };
int ZOR__FixedFontOCRSetParams(char *Product, char *Sensor, ZOR__FixedFontOCRParams *sensorParams,
                               struct ZOR__FixedFontOCRSetParamsResponse &response);

struct ZOR__InspectionStartResponse { };
int ZOR__InspectionStart(struct ZOR__InspectionStartResponse &response);

struct ZOR__InspectionStopResponse { };
int ZOR__InspectionStop(struct ZOR__InspectionStopResponse &response);

struct ZOR__InspectionGetResultsResponse { int imageId; char *dataLinkString; };
// The image number goes in as a parameter and comes back in the response, which has no member for
// image data.
int ZOR__InspectionGetResults(struct ZOR__InspectionParams *parameters,
                              struct ZOR__InspectionResultsStringParams *pResultsSel, int imageId,
                              struct ZOR__InspectionGetResultsResponse &response);

struct ZOR__InspectionTriggerResponse { };
int ZOR__InspectionTrigger(struct ZOR__InspectionTriggerResponse &response);

struct ZOR__ProductGetParamsResponse { struct ZOR__ProductParams Params; };
int ZOR__ProductGetParams(char *Product, struct ZOR__ProductGetParamsResponse &response);

struct ZOR__ProductSetParamsResponse { };
int ZOR__ProductSetParams(char *Product, struct ZOR__ProductParams *Params,
                          struct ZOR__ProductSetParamsResponse &response);

struct ZOR__ProductCreateResponse { };
int ZOR__ProductCreate(char *Product, char *DefaultProduct, struct ZOR__ProductCreateResponse &response);

struct ZOR__ProductCloneResponse { };
// The new name comes first and the existing product second. Both are char*, so the compiler does
// not notice a swap.
int ZOR__ProductClone(char *NewProduct, char *OldProduct, struct ZOR__ProductCloneResponse &response);

struct ZOR__ProductDeleteResponse { };
int ZOR__ProductDelete(char *Product, struct ZOR__ProductDeleteResponse &response);

struct ZOR__ProductGetListResponse { struct ZOR__StringArray Products; };
int ZOR__ProductGetList(struct ZOR__ProductGetListResponse &response);

struct ZOR__ProductSetInspectionProductResponse { };
int ZOR__ProductSetInspectionProduct(char *ProductName, struct ZOR__ProductSetInspectionProductResponse &response);

struct ZOR__ProductGetInspectionProductResponse { char *InspectionProduct; };
int ZOR__ProductGetInspectionProduct(struct ZOR__ProductGetInspectionProductResponse &response);

struct ZOR__ProductSaveToFlashResponse { char *FileName; };
int ZOR__ProductSaveToFlash(char *ProductName, struct ZOR__ProductSaveToFlashResponse &response);

struct ZOR__ProductBackupResponse { };
int ZOR__ProductBackup(char *ProductName, struct ZOR__ProductBackupResponse &response);

struct ZOR__ProductRestoreResponse { char *ProductName; };
// The request has no elements, and the restored product's name is known only from the response.
// Neither message has a member for the backup's data.
int ZOR__ProductRestore(struct ZOR__ProductRestoreResponse &response);

struct ZOR__ScriptCallResponse { char *result; };
// A null parameters pointer means the client sent no list. The script hook behind a call by name
// counts its limit in milliseconds, with 0 for no limit, and caps the printed text at 1 << 20,
// that is 1048576 bytes.
int ZOR__ScriptCall(char *Script, struct ZOR__StringArray *parameters, int MaxDuration,
                    struct ZOR__ScriptCallResponse &response);

struct ZOR__ScriptStartResponse { };
int ZOR__ScriptStart(char *Script, struct ZOR__StringArray *parameters, struct ZOR__ScriptStartResponse &response);

struct ZOR__ScriptStopResponse { };
int ZOR__ScriptStop(char *Script, struct ZOR__ScriptStopResponse &response);

struct ZOR__ScriptGetStateResponse { enum ZOR__ScriptState state; };
int ZOR__ScriptGetState(char *ScriptName, struct ZOR__ScriptGetStateResponse &response);

struct ZOR__ScriptGetListResponse { struct ZOR__StringArray ScriptList; };
// ScriptList is embedded by value, so with no scripts the client still gets the element, only
// without items.
int ZOR__ScriptGetList(struct ZOR__ScriptGetListResponse &response);

struct ZOR__SystemGetStatusResponse { struct ZOR__SystemStatus status; };
// The status struct is part of each answer, but a text in it that stays null is left out of the
// XML.
int ZOR__SystemGetStatus(struct ZOR__SystemGetStatusResponse &response);

struct ZOR__SystemBackupResponse { };
int ZOR__SystemBackup(struct ZOR__SystemBackupResponse &response);

struct ZOR__SystemRestoreResponse { };
// With no members on either side, the body can tell the client only success or a fault.
int ZOR__SystemRestore(struct ZOR__SystemRestoreResponse &response);
