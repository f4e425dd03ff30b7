/*
 * Resolves a register token to a scalar or a text taken from the image, the product or one of its
 * sensors. FetchRegisterResult picks the source, obtains a descriptor and the value, and lets the
 * descriptor's element type decide how the value is delivered. InstallRegisterLinks hands this
 * function and the product list lock over as callbacks, so it has to run before a token can be
 * fetched through them.
 */
#include "net/fieldbus/register_links.h"

#include "comms/register/register_list_manager.h"
#include "imaging/image/image.h"
#include "imaging/image/result_desc.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <cstring>

namespace {

constexpr char kStringSignature[] = "LZOR/String;";

void ProductListLock(bool take) {
    if (take)
        LockProductList();
    else
        UnlockProductList();
}

// Both ids must match; a pair that is not in the table gives null, which the fetch answers with
// -4.
const CResultDesc* FindProductValueDesc(int resultId, int secondId) {
    const CResultDesc* table = GetProductResultTable();
    for (int i = 0; i < kProductResultCount; ++i)
        if (table[i].resultId == resultId && table[i].secondId == secondId)
            return &table[i];
    return nullptr;
}

// The scalar slot read in the width of its signature letter; "B" and "C" are
// unsigned, the others signed.
bool TakeScalar(const CResultValue& v, char letter, RegisterResultValue* out) {
    // The bytes FF FF come out as 255 under 'B', 65535 under 'C' and -1 under 'S'.
    switch (letter) {
    case 'B':
        out->integer = v.number.bytes[0];
        return true;
    case 'C': {
        uint16_t c;
        std::memcpy(&c, v.number.bytes, sizeof c);
        out->integer = c;
        return true;
    }
    case 'S':
        out->integer = v.number.i16;
        return true;
    case 'I':
        out->integer = v.number.i32;
        return true;
    case 'J':
        out->integer = v.number.i64;
        return true;
    case 'F':
        out->real = v.number.f;
        return true;
    case 'D':
        out->real = v.number.d;
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns 0 with out filled, -3 when no sensor has the token's source as its id, and -4 for the
// other refusals. A product is required even for an image token. The signature is set before the
// conversion, so out is complete only after a 0.
int FetchRegisterResult(void* productPointer, void* imagePointer, const CRegisterToken& token,
                        RegisterResultValue* out) {
    auto* product = static_cast<CProduct*>(productPointer);
    if (!product || !out)
        return -4;
    CResultValue value;
    const CResultDesc* desc = nullptr;
    switch (token.source) {
    case 0:
        return -4;
    case -3: {
        const auto* image = static_cast<const CImage*>(imagePointer);
        desc = FindImageResult(token.resultId, token.secondId);
        if (!desc || !image || image->GetResult(token.resultId, -1, value) != 0)
            return -4;
        break;
    }
    case -2:
        // System values are published by the sync controller, which this build lacks.
        return -4;
    case -1:
        // Image and product values are read with -1 as the element; the token's own element index
        // counts only for sensors.
        desc = FindProductValueDesc(token.resultId, token.secondId);
        if (!desc || GetProductValue(product, token.resultId, -1, value) != 0)
            return -4;
        break;
    default: {
        CSensor* sensor = FindSensorById(product, token.source);
        if (!sensor)
            return -3;
        desc = sensor->FindResultById(token.resultId, token.secondId);
        if (!desc)
            return -4;
        int output = token.outputNumber < 0 ? 0 : token.outputNumber;
        // A failed output (-77) still delivers its value.
        if (sensor->GetResult(token.resultId, token.elementIndex, value, 0, output) == -75)
            return -4;
        break;
    }
    }
    if (desc->secondId < -1 || desc->secondId > 3)
        return -4;
    CZORString element = desc->GetElementType();
    const char* signature = element;
    out->signature = element;
    // Texts have no scalar slot: the value's string is the result.
    if (std::strcmp(signature, kStringSignature) == 0) {
        out->text = value.string;
        return 0;
    }
    // TakeScalar runs only once LoadResultScalar has succeeded; an element type whose first letter
    // it does not list ends in -4.
    if (!LoadResultScalar(value, *desc) || !TakeScalar(value, signature[0], out))
        return -4;
    return 0;
}

void InstallRegisterLinks() {
    SetProductListLock(ProductListLock);
    SetRegisterResultFetch(FetchRegisterResult);
}
