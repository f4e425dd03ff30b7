// The formatter's results of one inspection: the product's own values, its sensors' outputs,
// the system values and the inspected image.
#include "comms/resultstr/result_format.h"

#include "imaging/image/image.h"
#include "imaging/image/result_desc.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <cstring>

namespace {

// A null table yields null whatever the count, and entries without a name are passed over because
// strcmp needs two valid strings.
const CResultDesc* FindInTable(const CResultDesc* table, int count, const char* name) {
    for (int i = 0; table && i < count; ++i) {
        if (table[i].name && std::strcmp(table[i].name, name) == 0)
            return table + i;
    }
    return nullptr;
}

class CProductResultSource : public CResultFormatSource {
public:
    CProductResultSource(CProduct* product, CImage* image) : m_product(product), m_image(image) {}

    // The descriptor found here comes back to FetchResult with the same id, so both switches must
    // send an id to the same source. The name is compared whole; the formatter has already cut off
    // an index such as "[2]".
    const CResultDesc* FindResult(int id, const char* name) override {
        switch (id) {
        case RESULT_SOURCE_IMAGE:
            return FindInTable(GetImageResultTable(), kImageResultCount, name);
        case RESULT_SOURCE_SYSTEM:
            return FormatSystemValueHooks().findValue ? FormatSystemValueHooks().findValue(name) : nullptr;
        case RESULT_SOURCE_PRODUCT:
            return FindInTable(GetProductResultTable(), kProductResultCount, name);
        default: {
            CSensor* s = FindSensor(id);
            return s ? s->FindResultByName(name, false) : nullptr;
        }
        }
    }

    // Element, iteration and buffer selector matter to sensors only; image and product values are
    // requested with a fixed -1. A null image is refused here, although FindResult still finds the
    // image's descriptors without one.
    int FetchResult(int id, const CResultDesc& desc, int element, int iteration, int bufferSelector,
                    CResultValue& value) override {
        switch (id) {
        case RESULT_SOURCE_IMAGE:
            return m_image ? m_image->GetResult(desc.resultId, -1, value) : FORMAT_ERR_PARAMETER;
        case RESULT_SOURCE_SYSTEM:
            return FormatSystemValueHooks().getValue
                       ? FormatSystemValueHooks().getValue(desc.resultId, desc.secondId, value)
                       : FORMAT_ERR_PARAMETER;
        case RESULT_SOURCE_PRODUCT:
            return GetProductValue(m_product, desc.resultId, -1, value);
        default: {
            CSensor* s = FindSensor(id);
            return s ? s->GetResult(desc.resultId, element, value, bufferSelector, iteration)
                     : FORMAT_ERR_PARAMETER;
        }
        }
    }

    // On false, name keeps what the caller put in it.
    bool GetSensorName(int id, CZORString& name) override {
        CSensor* s = FindSensor(id);
        if (s)
            name = s->GetDisplayName();
        return s != nullptr;
    }

    CZORString GetProductName() override { return m_product->m_name; }

    CZORString GetSystemName() override {
        return FormatSystemValueHooks().deviceName ? FormatSystemValueHooks().deviceName() : CZORString();
    }

private:
    // The range test comes before the search, so 65535 and negative ids never reach the ring.
    CSensor* FindSensor(int id) {
        CSensor* ring = GetProductSensorRing(m_product);
        if (!ring || id < 0 || id > 0xFFFE)
            return nullptr;
        return ring->FindSibling(id);
    }

    CProduct* m_product;
    CImage* m_image;
};

} // namespace

// Without a product the text is still formatted: literal runs come out as usual, and a parameter
// that gets as far as its value ends in FORMAT_ERR_TOOL.
int FormatResultString(const char* format, CZORString& output, CProduct* product, CImage* image, int zeroPad,
                       char errorMode, int bufferSelector, int xml, int stringId) {
    if (!product)
        return FormatResultString(format, output, static_cast<CResultFormatSource*>(nullptr), zeroPad,
                                  errorMode, bufferSelector, xml, stringId);
    // The source lives on the stack and borrows both pointers; product and image must outlast this
    // call, and the formatter keeps no pointer after it.
    CProductResultSource source(product, image);
    return FormatResultString(format, output, &source, zeroPad, errorMode, bufferSelector, xml, stringId);
}
