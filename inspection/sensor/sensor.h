#pragma once
// The sensor plug-in interface: the base of every vision tool, with its tagged base parameters,
// its two output buffers, its parameter lock and the records it sends to clients; and the ring of
// sensors a product holds.

#include "foundation/base/zor_string.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/image/result_desc.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/shape_holder.h"
#include "inspection/threshold/thr_params.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CAlarmList;
class CImage;
class CImageDraw;
class CInspectionContext;
class CPort;
class CProduct;
class CProductAlarm;
class CSensor;
class CSensorModule;
class CTransform;
class CZorIStream;
class CZorOStream;
class CNamedParamTable;
struct TMState;

enum : int {
    SENSOR_OK = 0,
    SENSOR_NOT_INSPECTED = 100,
    SENSOR_ERR_MEMORY = -64,
    SENSOR_ERR_OUTSIDE = -65,
    SENSOR_ERR_TIMEOUT = -70,
    SENSOR_ERR_REFERENCE = -73,
    SENSOR_ERR_INVALID = -75,
    SENSOR_ERR_SECOND_REGION = -76,
    SENSOR_ERR_REF_FAILED = -77,
    SENSOR_ERR_STREAM = -78,
};

// A value with its unit name.
struct CNamedValue {
    float value = 1.0f;
    CZORString unit;

    void Write(CZorOStream& stream) const;
    void Read(CZorIStream& stream);
};

struct CSensorRef {
    uint16_t id = 0xFFFF;
};

// Sensor ids without duplicates; ids with bit 15 set are ignored.
class CSensorIdList {
public:
    CSensorIdList() { m_ids.reserve(128); }
    bool Add(int id);
    bool Contains(int id) const;
    int GetCount() const { return static_cast<int>(m_ids.size()); }
    uint16_t operator[](int i) const { return m_ids[i]; }

private:
    std::vector<uint16_t> m_ids;
};

class CSensorOutput {
public:
    CSensorOutput() = default;
    virtual ~CSensorOutput() = default;
    CSensorOutput(const CSensorOutput&) = delete;
    CSensorOutput& operator=(const CSensorOutput&) = delete;

    virtual int Save(CZorOStream& stream);
    // True when the id was answered.
    virtual bool GetResult(CResultValue& value, int resultId, int secondId);
    virtual void Clear();
    virtual void Reset();
    virtual int SaveShapes(CZorOStream& stream);
    virtual CShapeOffset* GetFrame(int n);
    virtual CShapeOffset* GetNearestFrame(const CShapePoint& point);
    // Readies the output for a run once the region is placed (a thresholding output configures its
    // threshold manager from the sensor's selection); a failure status stops the run before Inspect.
    virtual int PrepareRun(CSensor& sensor, CInspectionContext& ctx);

    // Forgets the region data of the last run before a new one.
    void ResetRegionData();

    uint32_t m_runTime = 0;
    uint32_t m_drawingTime = 0;
    uint8_t m_frameValid = 0;
    CShapeOffset m_frame;
    CShapeOffset m_worldFrame;
    CShapeOffset m_thirdPose;
    int32_t m_regionKind = 0;
    int8_t m_status = 0;
    CShapeHolder m_regionShape;
    int32_t m_regionRevision = -2;
    uint8_t m_thresholding = 0;
    CAlarmList* m_deadlines[2] = {nullptr, nullptr};
    uint8_t m_scaleAPresent = 0;
    uint8_t m_scaleBPresent = 0;
    CNamedValue m_scaleA;
    CNamedValue m_scaleB;
    int32_t m_outputNumber = 0;
    int32_t m_groupingStatus = 0;
    uint8_t m_secondRegionPresent = 0;
    CShapeHolder m_secondRegion;
};

class CSensor {
public:
    enum Tag : uint8_t {
        TAG_REGION = 0,
        TAG_NAME = 240,
        TAG_BITS = 241,
        TAG_DESCRIPTION = 242,
        TAG_ENABLED = 243,
        TAG_SCALE_SOURCE = 245,
        TAG_SCALE_CALIBRATION = 246,
        TAG_THRESHOLD = 251,
        TAG_TIME_LIMITS = 253,
        TAG_IMAGE_SOURCE = 255,
    };
    static constexpr int kMaxOutputs = 1000;
    static constexpr int kMaxNameRead = 200;
    static constexpr int kMaxDescriptionRead = 2000;

    explicit CSensor(CSensorModule* module);
    virtual ~CSensor();
    CSensor(const CSensor&) = delete;
    CSensor& operator=(const CSensor&) = delete;

    virtual CSensorOutput* CreateOutput() { return nullptr; }
    virtual int LoadAll(CZorIStream& stream);
    virtual int SaveAll(CZorOStream& stream);
    virtual int Load(CZorIStream& stream, int tag);
    virtual int Save(CZorOStream& stream, int tag);
    // One tagged record from a command session.
    virtual int ReceiveParam(TMState* session);
    virtual int SendParams(TMState* session);
    virtual void OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform);
    virtual int Inspect(CInspectionContext& ctx, CSensorOutput* output) = 0;
    virtual void OnInspectFailed(CInspectionContext&, int) {}
    virtual int ReservedHook(int, int, int, int) { return 0; }
    virtual int SendData(CImageDraw*, CSensorOutput*, int, TMState*, CPort*) { return 0; }
    virtual int DrawResults(CInspectionContext&, CSensorOutput*) { return 0; }
    virtual int DrawRoi(CInspectionContext& ctx, CSensorOutput* output);
    virtual bool CollectReferences(CSensorIdList& list);
    virtual bool RebuildRoiOnLoad() { return false; }
    virtual bool HasSecondRegion() { return false; }
    virtual bool RoiMustFitImage() { return true; }
    virtual void DescribeResults(CResultDescList& list);
    virtual const CNamedParamTable* GetNamedParams() { return nullptr; }
    virtual bool SetMatchString(const char*) { return false; }
    // After Inspect, with the run's start time (thread run time, microseconds; the run time is
    // measured from it) and the status, both of which it may change.
    virtual void AfterInspect(CInspectionContext&, uint64_t&, int&, CSensorOutput*) {}
    // False for tool types that work without a region (statistics, math, a datum without one): they
    // load without one and RunInspection calls their Inspect with no pixel region.
    virtual bool NeedsRegion() { return true; }

    // Outputs.
    int CreateInitialOutputs();
    CSensorOutput* AppendOutput(int buffer);
    void ResetOutputs(int buffer);
    CSensorOutput* GetOutput(int buffer, int n);
    int GetOutputCount(int buffer) const;
    bool SetOutputIndex(int buffer, int n);
    int GetOutputStatus(int n, int buffer);
    int GetResult(int resultId, int secondId, CResultValue& value, int runKind, int n);
    int GetRefResult(const CResultRef& ref, CResultValue& value, int secondId, int runKind);
    int GetRefResultPacked(int sensorId, int resultId, CResultValue& value, int secondId, int runKind);

    // Identity.
    CSensorModule* GetModule() const { return m_module; }
    int GetModuleId() const;
    int SetName(const char* name);
    int SetDescription(const char* text);
    CZORString GetDisplayName() const;
    static void FormatToolName(int id, char* buffer, int size);
    int GetPassFailCounts(int32_t out[2]) const;
    void WriteTimingStats(CZorOStream& stream) const;
    CProduct* SetProductModified(uint8_t flag);
    CSensor* FindSibling(int id);
    const CResultDesc* FindResultByName(const char* name, bool prefix);
    const CResultDesc* FindResultById(int resultId, int secondId);

    // Parameter lock: shared holders, or one exclusive holder.
    bool LockShared(int timeoutMs);
    bool LockExclusive(int timeoutMs);
    int Unlock();

    // Records to clients.
    int SendOutputCount(int buffer, TMState* session);
    int SendOutputResults(int buffer, TMState* session);
    int SendTags(TMState* session, const uint8_t* tags, int count);
    int ReceiveParams(TMState* session);
    // Sends the sensor-type data of every output of the last run; 0 when one of them was sent.
    int SendOutputsData(CImageDraw* imageManager, int kind, TMState* session, CPort* port);

    // One run of the sensor on the context's image; the status written into its output.
    int RunInspection(CInspectionContext& ctx, int initialStatus);
    // Places the region for the run: the context's pixel region and the output's region data.
    int PrepareRoi(CInspectionContext& ctx, const CShapeOffset& poseOffset, CSensorOutput* output);
    // A training request through a digital input captured with the image of a live run.
    bool IsTrainingRequested(CImageDraw* imageManager, int bit);

    CPolymorph* GetRegion() const { return m_region.Get(); }

    uint16_t m_id = 0xFFFF;
    CZORString m_name;
    CZORString m_description;
    uint8_t m_rerunMark = 0;
    uint8_t m_fullData = 1;
    int32_t m_thirdTime = 1;
    CSensor* m_next = nullptr;
    CSensor* m_prev = nullptr;
    uint32_t m_passBits = 1;
    uint32_t m_failBits = 0;
    int32_t m_minTime = 0;
    int32_t m_maxTime = 0;
    int32_t m_avgTime = 0; // ten times the running mean
    int32_t m_lastTime = 0;
    // Written by live runs and by re-runs on terminal threads alike.
    std::atomic<uint8_t> m_colorImage{0};
    CPolymorphHolder m_region;
    std::vector<CSensorOutput*> m_outputs[2];
    struct {
        uint8_t enabled = 0;
        int32_t mode = 1; // 1 own factor, 2 another sensor's result 1920
        uint16_t sourceId = 0xFFFF;
        CNamedValue factor;
    } m_scaleSource;
    struct {
        uint8_t enabled = 0;
        float knownSize = 1.0f;
        uint8_t continuous = 0;
        uint8_t calibrateNow = 0;
        uint8_t inputBit = 255;
        CNamedValue scale;
    } m_scaleCalibration;
    int32_t m_passCount = 0;
    int32_t m_failCount = 0;
    uint8_t m_enabled = 1;
    CSensorModule* m_module;
    // Readers holding the tool (> 0) or a writer (-1). Taken and given back without the global lock:
    // a save runs under it, and a holder that needed it to let go would wait for that save forever.
    std::atomic<int32_t> m_lockCount{0};
    // The threshold method and its parameters (tag 251).
    CThrMgrParams m_threshold;
    CSensorRef m_imageSource;
    int32_t m_timeLimit1 = 2000; // ms of thread CPU time
    int32_t m_timeLimit2 = 5000;
    int16_t m_replicationGroup = -1;
    int32_t m_groupingStatus = 0;
    int32_t m_groupingCandidate = -1;
    int32_t m_fillIndex[2] = {0, 0};
    int32_t m_selectedIndex[2] = {0, 0};
    CProduct* m_product = nullptr;
    CShapeHolder m_secondRegion;
    uint8_t m_firstTimingSample = 1;

private:
    static const uint8_t kFileOrder[];
    static const uint8_t kConsoleOrder[];
};

// Sensor ring of a product.
uint16_t NewSensorId(CProduct* product);
int AddSensorToProduct(CProduct* product, CSensor* sensor);
int UnlinkSensor(CProduct* product, CSensor* sensor);
CSensor* FindSensorById(CProduct* product, int id);
CSensor* FirstSensor(CProduct* product);
CSensor* NextSensor(CProduct* product, CSensor* sensor);
CSensor* FindSensorByName(CSensor* ring, const char* name);
// The first sensor of the product's ring whose display name (its name, else its generated tool
// name) is non-empty and equal to the text; null when none.
CSensor* FindSensorByDisplayName(CProduct* product, const char* name);
int MarkAllFullData(CProduct* product);
int LoadProductSensors(CZorIStream& stream, CSensor*& ringHead, CProduct* product);
int SaveProductSensors(CSensor* ringHead, CZorOStream* stream);
// Links a sensor at the end of a ring (before the head).
void LinkSensorAtEnd(CSensor*& ringHead, CSensor* sensor);

// Runs one sensor in a fresh context: the product's transform and deadline, output buffer 0;
// run kind kRunKindTestImage makes a test run that counts nothing. bits[2] are ORed with the
// bits the sensor sets. The run's status.
int RunSensor(CImageDraw* imageManager, CSensor* sensor, int runKind, uint32_t bits[2], CProduct* product,
              CProductAlarm* productDeadline, int initialStatus);
// Re-runs the product's sensors into output buffer 1 on the image the session's background
// terminal holds; -1 when it holds none.
int RerunProductOnHeldImage(CProduct* product, TMState* session);

// The image a session's background terminal holds for re-runs, and its release. Registered by the
// background terminal; without it no session holds an image.
struct HeldImageHooks {
    CImage* (*acquire)(TMState* session) = nullptr;
    void (*release)(TMState* session, CImage* image) = nullptr;
};
void SetHeldImageHooks(const HeldImageHooks& hooks);

// Registers what the region binding and the calibration need of sensors and products; idempotent.
void InstallSensorHooks();
