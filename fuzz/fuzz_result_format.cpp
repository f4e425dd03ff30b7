// Format expressions from clients and product files: the first byte chooses the zero-pad flag,
// the XML flag and the error mode, the rest is the format text expanded over a fixed set of
// results; the same bytes are also read as a stored result-string record and a result table.
#include "comms/resultstr/result_format.h"
#include "comms/resultstr/result_strings.h"
#include "comms/resultstr/result_tables.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/image/result_desc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const CResultDesc kResults[] = {
    {"Count", "I", 1, -1, -1},  {"Area", "D", 2, -1, -1}, {"Label", "LZOR/String;", 3, -1, -1},
    {"Edges", "[S", 4, -1, -1}, {"Flag", "Z", 5, -1, -1}, {"Window", "LZOR/Window;", 6, -1, -1},
};

class FixedSource : public CResultFormatSource {
public:
    const CResultDesc* FindResult(int id, const char* name) override {
        if (id > 3)
            return nullptr;
        for (const CResultDesc& d : kResults)
            if (std::strcmp(d.name, name) == 0)
                return &d;
        return nullptr;
    }
    int FetchResult(int id, const CResultDesc& desc, int element, int, int, CResultValue& v) override {
        v.number.i64 = int64_t(desc.resultId) * 1000003 + element;
        if (desc.resultId == 2)
            v.number.d = element * 1e300;
        v.string = "text";
        return id == 2 ? -77 : 0;
    }
    bool GetSensorName(int id, CZORString& name) override {
        name = "Sensor";
        return id >= 0 && id <= 3;
    }
    CZORString GetProductName() override { return "Product"; }
    CZORString GetSystemName() override { return "Camera"; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static const char kModes[] = {'#', 'm', 'n', 'v', 'x', 0};
    const uint8_t control = data[0];
    const std::string format(reinterpret_cast<const char*>(data + 1), size - 1);
    FixedSource source;
    CZORString out;
    FormatResultString(format.c_str(), out, (control & 0x80) ? nullptr : &source, control & 1,
                       kModes[(control >> 1) % 6], 0, (control >> 4) & 1, control);

    CZorRawInStream record(data + 1, static_cast<int>(size - 1));
    CDataLinkString s;
    s.Load(record);
    CZorRawInStream tables(data + 1, static_cast<int>(size - 1));
    CTrellNodeManager m;
    if (m.Load(tables) == 0)
        m.FormatAll(nullptr, nullptr);
    return 0;
}
