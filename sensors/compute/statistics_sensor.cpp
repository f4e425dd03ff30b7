/*
 * Keeps running statistics of one or two numbers read from other tools' results and fails when
 * they break the limits too often. A counted run of Sample fetches the values, renews the moving
 * window, tests the limits, adds to the figures since the last clearing and derives a status. The
 * figures live in m_record, which Inspect updates and copies into the output under one lock;
 * GetResult and Save read that copy. A reset, asked for by an input or by Load with tag 45, takes
 * effect in Sample before the new value is added.
 */
#include "sensors/compute/statistics_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/stream/zor_stream.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/compute/compute_common.h"

#include <cmath>
#include <algorithm>
#include <new>

namespace {

class CCStatisticsSensorModule89 : public CSensorModule {
public:
    CCStatisticsSensorModule89() : CSensorModule(65, 1, "Statistics", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CStatisticsSensor(this); }
};

constexpr uint8_t kParamTags[] = {1};

// The ids have to match the cases of GetResult. Population figures cover the samples since the
// last clearing, Sample figures the moving window.
const CResultDesc kStatisticsResults[] = {
    {"ExceptionCountMaxMean", "I", 195, -1, -1}, {"ExceptionCountMaxValue", "I", 197, -1, -1},
    {"ExceptionCountMinMean", "I", 196, -1, -1}, {"ExceptionCountMinValue", "I", 198, -1, -1},
    {"ExceptionCountTotal", "I", 202, -1, -1},   {"PopulationCorrelation", "D", 180, -1, -1},
    {"PopulationCp", "D", 200, -1, -1},          {"PopulationCpk", "D", 201, -1, -1},
    {"PopulationMax1", "D", 192, -1, -1},        {"PopulationMax2", "D", 193, -1, -1},
    {"PopulationMean1", "D", 181, -1, -1},       {"PopulationMean2", "D", 182, -1, -1},
    {"PopulationMin1", "D", 190, -1, -1},        {"PopulationMin2", "D", 191, -1, -1},
    {"PopulationSize", "I", 194, -1, -1},        {"PopulationStDev1", "D", 183, -1, -1},
    {"PopulationStDev2", "D", 184, -1, -1},      {"SampleCorrelation", "D", 185, -1, -1},
    {"SampleMean1", "D", 186, -1, -1},           {"SampleMean2", "D", 187, -1, -1},
    {"SampleSize", "I", 203, -1, -1},            {"SampleStDev1", "D", 188, -1, -1},
    {"SampleStDev2", "D", 189, -1, -1},
};

// The out-of-limit statuses of each tool type whose value still counts when accepted.
bool IsOutOfLimitStatus(int type, int status, int regionKind) {
    auto between = [status](int lo, int hi) { return status >= lo && status <= hi; };
    switch (type) {
    case 5: // Math
        return between(-2, -1);
    case 11: // One-D Barcode
        return status == -13 || status == -15 || status == -16;
    case 13: // OCR
        return status == -2 || status == -4;
    case 17: // Color Tool
        return status == -1 || status == -3 || status == -5;
    case 19: // Spectrograph
        return between(-4, -1);
    case 20: // Defect Detection
        return between(-3, -2);
    case 21: // Color Monitoring
        return status == -4 || between(-9, -6);
    case 40: // Position Line
    case 50: // Counting Line
    case 63: // Caliper Line
        return between(-3, -2);
    case 41: // 2D Reader
        return status == -4;
    case 43: // Edge Line Find
    case 64: // Edge Line Caliper
        return regionKind == 5 ? between(-3, -2) : between(-5, -2);
    case 51: // 2D Counting
        return between(-12, -11);
    case 71: // Bead Inspection
        return between(-7, -2);
    default:
        return false;
    }
}

bool ReadOperand(CZorIStream& s, CStatisticsSensor::Operand& o) {
    // The id is read signed and kept unsigned, so -1 becomes 0xFFFF, the mark for no tool that
    // Sample and CollectReferences test.
    int16_t id = -1;
    s.ReadShort(&id);
    s.ReadShort(&o.resultId);
    s.ReadInt(&o.secondId);
    s.ReadInt(&o.index);
    o.sensorId = static_cast<uint16_t>(id);
    return !s.HasFailed();
}

void WriteOperand(CZorOStream& s, const CStatisticsSensor::Operand& o) {
    s.WriteShort(static_cast<int16_t>(o.sensorId));
    s.WriteShort(o.resultId);
    s.WriteInt(o.secondId);
    s.WriteInt(o.index);
}

// Standard deviation from a sum and a sum of squares of n samples; 0 below two samples.
double StDev(double sum, double sumSquares, double n) {
    if (n < 2)
        return 0;
    // The samples 1, 2 and 3 have sum 6 and squares 14: mean 2, variance (14 - 12) / 2 = 1.
    // Rounding can push the variance of nearly equal samples below zero, which has no real root,
    // so it counts as 0.
    const double mean = sum / n;
    const double variance = (sumSquares - n * mean * mean) / (n - 1);
    return variance > 0 ? std::sqrt(variance) : 0;
}

// Pearson correlation from sums. The pairs (1,2) and (2,4) give a root of 2 and a numerator of 2,
// so 1. A value that does not change makes the root 0, and rounding can make it NaN; both give 0.
double Correlation(double n, double sx, double sy, double sxx, double syy, double sxy) {
    const double root = std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
    return root == 0 || std::isnan(root) ? 0 : (n * sxy - sx * sy) / root;
}

} // namespace

// ---- output ----

int CStatisticsSensor::CStatisticsOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    if (!m_bound) {
        s.WriteInt(-1);
        return 0;
    }
    const Record& r = m_record;
    s.WriteDouble(r.correlation);
    s.WriteUInt(r.count);
    for (double v : {r.max1, r.max2, r.mean1, r.mean2, r.min1, r.min2, r.stDev1, r.stDev2})
        s.WriteDouble(v);
    for (uint32_t v : {r.valueAbove, r.valueBelow, r.meanAbove, r.meanBelow, r.total})
        s.WriteUInt(v);
    for (double v : {r.windowCorrelation, r.windowMean1, r.windowMean2, r.windowStDev1, r.windowStDev2, r.cp,
                     r.cpk})
        s.WriteDouble(v);
    return 0;
}

bool CStatisticsSensor::CStatisticsOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    // 199 lies in this range but has no case, so it ends in the default with false and does not
    // reach the base class.
    const bool ours = (resultId >= 180 && resultId <= 203);
    if (!ours)
        return CSensorOutput::GetResult(v, resultId, secondId);
    if (!m_bound)
        return false;
    const Record& r = m_record;
    auto integer = [&v](uint32_t n) {
        v.number.i32 = static_cast<int32_t>(n);
        return true;
    };
    auto real = [&v](double d) {
        v.number.d = d;
        return true;
    };
    switch (resultId) {
    case 180: return real(r.correlation);
    case 181: return real(r.mean1);
    case 182: return real(r.mean2);
    case 183: return real(r.stDev1);
    case 184: return real(r.stDev2);
    case 185: return real(r.windowCorrelation);
    case 186: return real(r.windowMean1);
    case 187: return real(r.windowMean2);
    case 188: return real(r.windowStDev1);
    case 189: return real(r.windowStDev2);
    case 190: return real(r.min1);
    case 191: return real(r.min2);
    case 192: return real(r.max1);
    case 193: return real(r.max2);
    case 194: return integer(r.count);
    case 195: return integer(r.meanAbove);
    case 196: return integer(r.meanBelow);
    case 197: return integer(r.valueAbove);
    case 198: return integer(r.valueBelow);
    case 200: return real(r.cp);
    case 201: return real(r.cpk);
    case 202: return integer(r.total);
    case 203: return integer(r.windowSize);
    default: return false;
    }
}

// ---- parameters ----

CSensorOutput* CStatisticsSensor::CreateOutput() {
    return new (std::nothrow) CStatisticsOutput;
}

int CStatisticsSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 1: {
        // Read whole before anything changes: a refused record leaves the tool as it was.
        Operand v1, v2;
        int32_t useValue2 = 0, acceptFailed = 0, maxTotal = 0, maxConsecutive = 0, meanCheck = 0,
                valueCheck = 0;
        uint32_t window = 0;
        double meanMin = 0, meanMax = 0, valueMin = 0, valueMax = 0;
        char resetBit = 0;
        ReadOperand(s, v1);
        ReadOperand(s, v2);
        s.ReadInt(&useValue2);
        s.ReadInt(&acceptFailed);
        s.ReadUInt(&window);
        s.ReadDouble(&meanMin);
        s.ReadDouble(&meanMax);
        s.ReadDouble(&valueMin);
        s.ReadDouble(&valueMax);
        s.ReadInt(&maxTotal);
        s.ReadInt(&maxConsecutive);
        s.ReadInt(&meanCheck);
        s.ReadInt(&valueCheck);
        s.ReadChar(&resetBit);
        // A window of no samples has no mean: refused.
        if (s.HasFailed() || window == 0)
            return SENSOR_ERR_INVALID;
        m_value1 = v1;
        m_value2 = v2;
        m_useValue2 = useValue2;
        m_acceptFailed = acceptFailed;
        m_windowSize = window;
        m_meanMinimum = meanMin;
        m_meanMaximum = meanMax;
        m_valueMinimum = valueMin;
        m_valueMaximum = valueMax;
        m_maxTotal = maxTotal;
        m_maxConsecutive = maxConsecutive;
        m_meanCheck = meanCheck;
        m_valueCheck = valueCheck;
        // The cast to a signed type keeps a negative value negative where char is unsigned; Sample
        // takes a negative bit as no reset input.
        m_resetBit = static_cast<int8_t>(resetBit);
        return 0;
    }
    // A command without data, so it is in no tag list. It only leaves a mark; Sample clears the
    // figures, under the lock that Inspect holds.
    case 45:
        m_resetRequested = true;
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
}

int CStatisticsSensor::Save(CZorOStream& s, int tag) {
    if (tag != 1)
        return CSensor::Save(s, tag);
    // Same order and types as tag 1 in Load; the two have to change together.
    WriteOperand(s, m_value1);
    WriteOperand(s, m_value2);
    s.WriteInt(m_useValue2);
    s.WriteInt(m_acceptFailed);
    s.WriteUInt(m_windowSize);
    s.WriteDouble(m_meanMinimum);
    s.WriteDouble(m_meanMaximum);
    s.WriteDouble(m_valueMinimum);
    s.WriteDouble(m_valueMaximum);
    s.WriteInt(m_maxTotal);
    s.WriteInt(m_maxConsecutive);
    s.WriteInt(m_meanCheck);
    s.WriteInt(m_valueCheck);
    s.WriteChar(static_cast<char>(m_resetBit));
    return 0;
}

int CStatisticsSensor::LoadAll(CZorIStream& s) {
    return compute::LoadTagsAfterBase(*this, s, {0, 1});
}

int CStatisticsSensor::SaveAll(CZorOStream& s) {
    return compute::SaveTagsAfterBase(*this, s, {0, 1});
}

int CStatisticsSensor::SendParams(TMState* session) {
    const int r = CSensor::SendParams(session);
    return r != 0 ? r : SendTags(session, kParamTags, static_cast<int>(sizeof kParamTags));
}

bool CStatisticsSensor::CollectReferences(CSensorIdList& list) {
    bool ok = CSensor::CollectReferences(list);
    for (const Operand* o : {&m_value1, &m_value2})
        if (o->sensorId != 0xFFFF)
            ok = list.Add(o->sensorId) && ok;
    return ok;
}

void CStatisticsSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kStatisticsResults, static_cast<int>(sizeof kStatisticsResults / sizeof kStatisticsResults[0]));
}

// ---- inspection ----

bool CStatisticsSensor::Fetch(const Operand& o, int runKind, double& x) {
    // Reads one operand of any of the numeric types below as a double. Each failure returns before
    // x is set.
    CSensor* other = FindSibling(o.sensorId);
    if (!other)
        return false;
    const CResultDesc* desc = other->FindResultById(o.resultId, o.secondId);
    if (!desc)
        return false;
    CResultValue value;
    const int buffer = runKind > 1 ? 1 : 0;
    const int n = m_fillIndex[buffer];
    const int r = other->GetResult(o.resultId, o.index, value, runKind, n);
    if (r == SENSOR_ERR_REF_FAILED) {
        const CSensorOutput* out = other->GetOutput(buffer, n);
        // The other tool failed, yet its value may count: only with m_acceptFailed on and a status
        // that merely means out of limits. From a Math tool -1 is taken and -66 is refused.
        if (!m_acceptFailed || !out || !IsOutOfLimitStatus(other->GetModuleId(), out->m_status, out->m_regionKind))
            return false;
    } else if (r != 0) {
        return false;
    }
    const CZORString element = desc->GetElementType();
    // The value was fetched for one index, so the descriptor used to load it carries the element's
    // type in place of the result's own.
    CResultDesc scalar = *desc;
    scalar.type = element;
    if (!LoadResultScalar(value, scalar))
        return false;
    switch (static_cast<const char*>(element)[0]) {
    case 'B': x = value.number.bytes[0]; return true;
    // C is unsigned, so the stored bits 0xFFFF give 65535, where S gives -1.
    case 'C': x = static_cast<uint16_t>(value.number.i16); return true;
    case 'S': x = value.number.i16; return true;
    case 'I': x = value.number.i32; return true;
    case 'J': x = static_cast<double>(value.number.i64); return true;
    case 'F': x = value.number.f; return true;
    case 'D': x = value.number.d; return true;
    default: return false;
    }
}

void CStatisticsSensor::ClearStatistics() {
    // The window arrays keep their old samples. With m_windowFull off, Sample subtracts none of
    // them and overwrites them one by one.
    m_record = Record{};
    m_position = 0;
    m_windowFull = false;
    m_consecutive = 0;
}

int CStatisticsSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    auto* out = static_cast<CStatisticsOutput*>(output);
    // One lock spans update and copy, so the output gets no record that another run has half
    // changed. The copy is made after a failed Sample too and then holds the earlier figures.
    std::lock_guard<std::mutex> lock(m_recordLock);
    const int status = Sample(ctx);
    out->m_record = m_record;
    out->m_bound = true;
    return status;
}

int CStatisticsSensor::Sample(CInspectionContext& ctx) {
    const uint32_t n = m_windowSize;
    if (n > kMaxWindow || n == 0)
        return SENSOR_ERR_MEMORY;
    if (m_windowX.size() != n) {
        // The window restarts at its new size: sums of the old window would leave the mean and
        // deviation wrong for good.
        m_windowX.assign(n, 0.0);
        m_windowY.assign(n, 0.0);
        // Only the window restarts; the count, the extremes and the exception counts go on.
        m_record.windowSumX = m_record.windowSumY = m_record.windowSumXX = 0;
        m_record.windowSumYY = m_record.windowSumXY = 0;
        m_position = 0;
        m_windowFull = false;
    }
    if (m_value1.sensorId == 0xFFFF)
        return 0;

    // Only counted runs see the input (a test run's image carries no captured inputs).
    const bool inputReset = m_resetBit >= 0 && IsTrainingRequested(ctx.imageManager, m_resetBit);
    if (inputReset)
        SetProductModified(1);
    LockExclusive(-1);
    // exchange reads and clears the mark in one step, so a request that comes in later stays for
    // the next run.
    const bool requested = m_resetRequested.exchange(false);
    // The input clears on buffer 0 only, a request from Load on either buffer. On buffer 0 this
    // run's sample then becomes the first.
    if ((inputReset && ctx.outputBuffer == 0) || requested)
        ClearStatistics();
    Unlock();

    // Buffer 1 adds no sample and repeats the status of the last counted run.
    if (ctx.outputBuffer == 1)
        return m_lastStatus;
    m_lastStatus = 0;

    double x = 0, y = 0;
    if (!Fetch(m_value1, ctx.runKind, x))
        return m_lastStatus = SENSOR_ERR_INVALID;
    const bool two = m_useValue2 != 0;
    // Both values are in hand before anything is added, so a failed second one leaves window and
    // totals untouched and in step.
    if (two && !Fetch(m_value2, ctx.runKind, y))
        return m_lastStatus = SENSOR_ERR_INVALID;

    Record& r = m_record;
    r.windowSize = n;
    // count is raised further down, so 0 means the first sample. It has to set the extremes, or
    // the zeros of a cleared record would stay as the minimum of positive values.
    if (r.count == 0) {
        r.min1 = r.max1 = x;
        r.min2 = r.max2 = y;
    } else {
        r.min1 = std::min(r.min1, x);
        r.max1 = std::max(r.max1, x);
        r.min2 = std::min(r.min2, y);
        r.max2 = std::max(r.max2, y);
    }

    // Moving window.
    const double count = m_windowFull ? n : m_position + 1;
    // Once the window is full, m_position points at the oldest sample, which leaves the sums
    // before the new one takes its slot. A window of 3 holding 1, 2 and 3 that gets a 4 goes from
    // sum 6 to 5 to 9, and its mean from 2 to 3.
    if (m_windowFull) {
        const double ox = m_windowX[m_position];
        r.windowSumX -= ox;
        r.windowSumXX -= ox * ox;
        if (two) {
            const double oy = m_windowY[m_position];
            r.windowSumY -= oy;
            r.windowSumYY -= oy * oy;
            r.windowSumXY -= ox * oy;
        }
    }
    m_windowX[m_position] = x;
    m_windowY[m_position] = y;
    r.windowSumX += x;
    r.windowSumXX += x * x;
    r.windowMean1 = r.windowSumX / count;
    r.windowStDev1 = StDev(r.windowSumX, r.windowSumXX, count);
    if (two) {
        r.windowSumY += y;
        r.windowSumYY += y * y;
        r.windowSumXY += x * y;
        r.windowMean2 = r.windowSumY / count;
        r.windowStDev2 = StDev(r.windowSumY, r.windowSumYY, count);
        r.windowCorrelation =
            Correlation(count, r.windowSumX, r.windowSumY, r.windowSumXX, r.windowSumYY, r.windowSumXY);
    } else {
        r.windowCorrelation = 0;
        r.correlation = 0;
    }
    if (++m_position >= n) {
        m_position = 0;
        m_windowFull = true;
    }

    // Violations.
    bool violated = false;
    // Counts each broken limit but marks the sample once: one that is below both the mean and the
    // value minimum raises total by 2 and m_consecutive by 1.
    auto violation = [&](bool hit, uint32_t& counter) {
        if (!hit)
            return;
        ++counter;
        ++r.total;
        violated = true;
    };
    if (m_meanCheck) {
        // The window's mean already holds the new sample, so one outlier can break this limit in a
        // short window. Both checks look at the first value only.
        violation(r.windowMean1 < m_meanMinimum, r.meanBelow);
        violation(r.windowMean1 > m_meanMaximum, r.meanAbove);
    }
    if (m_valueCheck) {
        violation(x < m_valueMinimum, r.valueBelow);
        violation(x > m_valueMaximum, r.valueAbove);
    }

    // Population.
    ++r.count;
    const double pn = r.count;
    r.sumX += x;
    r.sumXX += x * x;
    r.mean1 = r.sumX / pn;
    if (two) {
        r.sumY += y;
        r.sumYY += y * y;
        r.sumXY += x * y;
        r.mean2 = r.sumY / pn;
    }
    if (r.count >= 2) {
        r.stDev1 = StDev(r.sumX, r.sumXX, pn);
        if (two) {
            r.stDev2 = StDev(r.sumY, r.sumYY, pn);
            r.correlation = Correlation(pn, r.sumX, r.sumY, r.sumXX, r.sumYY, r.sumXY);
        }
    }
    // With limits 4 and 16, mean 9 and deviation 1, cp is 12 / 6 = 2 and cpk the smaller of 7 / 3
    // and 5 / 3, about 1.67. A deviation of 0 would divide by zero; the last figures then stay.
    if (m_valueCheck && r.count >= 2 && r.stDev1 > 0) {
        const double s = r.stDev1;
        r.cp = (m_valueMaximum - m_valueMinimum) / (6 * s);
        r.cpk = std::min((m_valueMaximum - r.mean1) / (3 * s), (r.mean1 - m_valueMinimum) / (3 * s));
    }

    // Status.
    if (!m_meanCheck && !m_valueCheck)
        return m_lastStatus = 0;
    int status = 0;
    if (violated) {
        ++m_consecutive;
        // A negative maximum turns the test off. With 3, the third violating sample in a row gives
        // -2.
        if (m_maxConsecutive >= 0 && m_consecutive >= m_maxConsecutive)
            status = -2;
    } else {
        m_consecutive = 0;
    }
    // Tested last, so -1 replaces -2. With a maximum of 5 the sixth violation fails, and later
    // samples fail too until the figures are cleared, since total only grows in between. The
    // 64-bit cast keeps a large unsigned total from turning negative.
    if (m_maxTotal >= 0 && static_cast<int64_t>(r.total) > m_maxTotal)
        status = -1;
    return m_lastStatus = status;
}

void RegisterStatisticsSensorModule() {
    static CCStatisticsSensorModule89 module;
}
