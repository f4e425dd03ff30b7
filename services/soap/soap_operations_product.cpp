// The product operations: parameters, create, clone, delete, list, the inspection product, save,
// back-up (the product file as an attachment) and restore (product files that came attached).
#include "services/soap/dime_helpers.h"
#include "services/soap/soap_support.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/flash/flash_store.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/quoted_string.h"
#include "inspection/product/product.h"

#include "soapH.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Drops the lookup's reference on every path.
struct ProductRef {
    // Null is accepted and then nothing is released, so a lookup can be wrapped first and tested
    // afterwards.
    explicit ProductRef(CProduct* product = nullptr) : p(product) {}
    ~ProductRef() {
        if (p)
            ReleaseProductRef(p);
    }
    // A copy would drop the same reference twice.
    ProductRef(const ProductRef&) = delete;
    ProductRef& operator=(const ProductRef&) = delete;
    CProduct* p;
};

// Both busy flags, so that the inspection and other clients keep off the product meanwhile.
struct BusyProduct {
    // The flags are released in the reverse of the order they are taken in. The guard holds no
    // reference, so the caller must keep the product alive for as long as the guard exists.
    explicit BusyProduct(CProduct* product) : p(product) {
        LockProduct(p, 1);
        LockProduct(p, 0);
    }
    ~BusyProduct() {
        UnlockProduct(p, 0);
        UnlockProduct(p, 1);
    }
    BusyProduct(const BusyProduct&) = delete;
    BusyProduct& operator=(const BusyProduct&) = delete;
    CProduct* p;
};

// Handle 12 gives /product/p_12.prd, the same form that ParseProductFileId accepts after its
// prefix. Ten digits make 25 characters, well within the buffer.
std::string ProductFilePath(unsigned handle) {
    char path[40];
    std::snprintf(path, sizeof path, "/product/p_%u.prd", handle);
    return path;
}

// A decimal (or, with base 16, hexadecimal) number from the start of the text: an optional sign,
// then digits; the text without leading digits reads 0.
long LeadingNumber(const char* text, int base) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
    // a good number.
    errno = 0;
    const long value = std::strtol(text, nullptr, base);
    // A number too large for long also reads 0, which ZOR__ProductSetParams refuses. In base 10
    // "12ms" gives 12; in base 16 "1f" gives 31.
    return errno == ERANGE ? 0 : value;
}

int g_cloneCounter = 0; // under the global lock

// The counter goes up before it is used, so the first name is /tmp/file_1.tmp. The lock gives two
// clones at the same time different names.
std::string MakeCloneTempName() {
    CGlobalLockGuard lock;
    char name[40];
    std::snprintf(name, sizeof name, "/tmp/file_%d.tmp", ++g_cloneCounter);
    return name;
}

// Fails when no read hook is installed. A failure part way can leave the product partly filled, so
// callers must discard it, as clone and restore both do.
bool ReadProductFile(CProduct* product, const char* path) {
    const ProductStoreHooks hooks = GetProductStoreHooks();
    if (!hooks.readProduct)
        return false;
    CParamFileStream file;
    if (file.Open(path, CParamFileStream::Reading) != 0)
        return false;
    // Sensors are grouped after a successful read, and a missing group hook counts as success. The
    // result is kept in a variable so that the file is closed either way.
    const bool ok =
        hooks.readProduct(file, product) == 0 && (!hooks.groupSensors || hooks.groupSensors(product) == 0);
    file.Close();
    return ok;
}

// True when the destination now holds a copy of the source.
bool CopyProductThroughFile(CProduct* source, CProduct* destination) {
    std::string path;
    bool temporary = false;
    // The product's own file can serve as the source if it exists and has no unsaved changes.
    // Otherwise the state in memory is written to a temporary file, which leaves the stored one
    // alone.
    if (source->m_modified || !source->m_stored) {
        CDirCursor dir;
        if (dir.EnsureDirectory("/tmp", false) != 0)
            return false;
        path = MakeCloneTempName();
        temporary = true;
        const ProductStoreHooks hooks = GetProductStoreHooks();
        CParamFileStream file;
        // The hook is tested first, so that no file is opened when nothing could write to it.
        bool written = hooks.writeProduct && file.Open(path.c_str(), CParamFileStream::Writing) == 0;
        if (written) {
            written = hooks.writeProduct(file, source) == 0;
            // Close stands on the left of && so that it runs even after a failed write. A failing
            // Close also makes the copy invalid.
            written = file.Close() == 0 && written;
        }
        if (!written) {
            // Removes what a failed write may have left behind.
            FsDelete(path.c_str());
            return false;
        }
    } else {
        path = ProductFilePath(source->m_handle);
    }
    const bool ok = ReadProductFile(destination, path.c_str());
    // Without this test the source product's stored file would be deleted when it served as the
    // source.
    if (temporary)
        FsDelete(path.c_str());
    return ok;
}

// Saves the product unless it is stored without changes; the file name, or a fault result.
int SaveToFlash(soap* context, const char* name, std::string& fileName) {
    // A null name is looked up as an empty one.
    ProductRef ref(FindProductByName(name ? name : ""));
    if (!ref.p)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    const unsigned handle = ref.p->m_handle;
    // A product that is stored and unchanged is not written again. One that was changed or never
    // stored must be saved first, or the returned path would name an old or absent file.
    if ((!ref.p->m_stored || ref.p->m_modified) && SaveProduct(ref.p) != 0)
        return SoapReceiverFault(context, soapfault::kErrorSavingProduct);
    fileName = ProductFilePath(handle);
    return SOAP_OK;
}

// Puts a product read from its file in the list; one already there under the same handle gives way
// to it (held off the inspection while they change places).
void PutRestoredProduct(CProduct* restored, CProduct* existing) {
    if (!existing) {
        AddProduct(restored);
        return;
    }
    // Declared outside the block because the selection is made after the busy flags are released.
    bool wasInspected = false;
    {
        BusyProduct busy(existing);
        // Just the pointer is compared, so the reference that comes with it can be dropped at
        // once. The caller's reference keeps the existing product alive.
        CProduct* inspected = GetInspectionProduct();
        wasInspected = inspected == existing;
        if (inspected)
            ReleaseProductRef(inspected);
        {
            // The old product is marked before the new one is added, so this function does not
            // leave two unmarked products under one handle.
            CGlobalLockGuard lock;
            existing->m_deleted = 1;
        }
        AddProduct(restored);
    }
    // Moves the inspection to the new product, which would otherwise stay with the one just marked
    // as deleted.
    if (wasInspected)
        SelectInspectionProduct(restored);
}

} // namespace

int ZOR__ProductGetParams(soap* context, char* Product, ZOR__ProductGetParamsResponse& response) {
    ProductRef ref(FindProductByName(Product ? Product : ""));
    if (!ref.p)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    CImagingParams imaging;
    GetProductImagingParams(ref.p, imaging);
    // ZOR__ProductSetParams reads these texts back in the same bases, decimal for the exposure and
    // hexadecimal without a prefix for the strobes. A strobe value of 10 is sent as "a".
    char exposure[16];
    char strobes[16];
    std::snprintf(exposure, sizeof exposure, "%d", static_cast<int32_t>(imaging.ExposureTime));
    std::snprintf(strobes, sizeof strobes, "%x", static_cast<unsigned>(imaging.ActiveStrobes));
    ZOR__ProductParams& params = response.Params;
    params.ExposureTime = SoapStrDup(context, exposure);
    params.Name = SoapStrDup(context, ref.p->m_name);
    params.LightPattern = SoapStrDup(context, strobes);
    // Allocated in the context's memory, which the runtime frees, so it must not be deleted here.
    params.Timeout = soap_new_ZOR__InspectionTimeout(context);
    if (!params.ExposureTime || !params.Name || !params.LightPattern || !params.Timeout)
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    {
        // One lock covers all these fields, so the reply shows them as they were at one moment.
        CGlobalLockGuard lock;
        params.Timeout->TimeoutType = static_cast<ZOR__InspectionTimeoutType>(ref.p->m_output.timeoutMode);
        params.Timeout->Time = static_cast<int>(ref.p->m_output.timeoutTime);
        params.Timeout->Count = static_cast<int>(ref.p->m_output.timeoutCount);
        params.IsSaved = ref.p->m_stored && !ref.p->m_modified;
    }
    return SOAP_OK;
}

int ZOR__ProductSetParams(soap* context, char* Product, ZOR__ProductParams* Params,
                          ZOR__ProductSetParamsResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT))
        return SOAP_RESULT_UNAUTHORIZED;
    ProductRef ref(FindProductByName(Product ? Product : ""));
    if (!ref.p)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    if (!Params || !Params->ExposureTime || !Params->LightPattern)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    const long exposure = LeadingNumber(Params->ExposureTime, 10);
    const long strobes = LeadingNumber(Params->LightPattern, 16);
    // Zero is refused, and with it any text without leading digits. "abc" fails as an exposure but
    // is a valid strobe pattern, since that is read as hexadecimal.
    if (exposure == 0 || strobes == 0)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    // The setters below work on this copy, so a refused time-out leaves the product as it was.
    CProductOutputSettings output;
    {
        CGlobalLockGuard lock;
        output = ref.p->m_output;
    }
    if (Params->Timeout) {
        // All three values are checked before anything changes.
        if (!output.SetTimeoutMode(Params->Timeout->TimeoutType) ||
            !output.SetTimeoutTime(static_cast<uint32_t>(Params->Timeout->Time)) ||
            !output.SetTimeoutCount(static_cast<uint32_t>(Params->Timeout->Count)))
            return SoapSenderFault(context, soapfault::kInvalidParameter);
    }
    // Taken after the last check, so a refused request does not hold up the inspection. Being
    // declared after ref, it is destroyed first and unlocks the product while the reference still
    // holds it.
    BusyProduct busy(ref.p);
    SetProductName(ref.p, Params->Name ? Params->Name : "");
    SetProductExposure(ref.p, static_cast<uint32_t>(exposure), true);
    SetProductActiveStrobes(ref.p, static_cast<uint32_t>(strobes));
    // Without a time-out in the request the product keeps its output settings.
    if (Params->Timeout)
        SetProductOutputSettings(ref.p, output);
    // The next SaveToFlash writes the file because of this mark, and IsSaved reads false until
    // then.
    SetProductModified(ref.p, 1);
    return SOAP_OK;
}

int ZOR__ProductCreate(soap* context, char* Product, char* DefaultProduct, ZOR__ProductCreateResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT))
        return SOAP_RESULT_UNAUTHORIZED;
    CProduct* created = nullptr;
    {
        // With no default product given, or none of that name found, CreateProduct gets null. The
        // block drops the model's reference as soon as the new product exists.
        ProductRef model(DefaultProduct ? FindProductByName(DefaultProduct) : nullptr);
        created = CreateProduct(model.p);
    }
    if (!created)
        return SoapReceiverFault(context, soapfault::kCantCreateProduct);
    // Named before it is added, so that nobody finds it in the list without its name.
    SetProductName(created, Product ? Product : "");
    AddProduct(created);
    SelectInspectionProduct(created);
    // Drops the creator's reference; the list keeps the product from now on.
    ReleaseProductRef(created);
    return SOAP_OK;
}

int ZOR__ProductClone(soap* context, char* NewProduct, char* OldProduct, ZOR__ProductCloneResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT))
        return SOAP_RESULT_UNAUTHORIZED;
    // The null tests come first because the later checks read the text. The comparison heeds case,
    // so "Part" and "part" count as two names.
    if (!NewProduct || !OldProduct || !IsIdentifier(NewProduct) || !IsIdentifier(OldProduct) ||
        std::strcmp(NewProduct, OldProduct) == 0)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    CProduct* old = FindProductByName(OldProduct);
    if (!old)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    CProduct* clone = CreateProduct(old);
    if (!clone) {
        ReleaseProductRef(old);
        return SoapReceiverFault(context, soapfault::kCantCreateProduct);
    }
    // Reading the source's data into the clone can overwrite these, so they are kept and put back.
    // If the source has handle 3 and the clone 7, a clone left with 3 would later be saved over
    // p_3.prd.
    const uint16_t handle = clone->m_handle;
    const int16_t id = clone->m_productId;
    const bool copied = CopyProductThroughFile(old, clone);
    // The source is not needed after the copy, whether it worked or not, so its reference is
    // dropped before the result is tested.
    ReleaseProductRef(old);
    if (!copied) {
        // Never listed: nothing else can hold it.
        delete clone;
        return SoapReceiverFault(context, soapfault::kErrorSavingProduct);
    }
    clone->m_handle = handle;
    SetProductId(clone, id);
    SetProductName(clone, NewProduct);
    // The clone has no file of its own yet. If it still counted as stored and unchanged,
    // SaveToFlash would skip writing it and return the path of a file that does not exist.
    ClearProductStoredFlag(clone);
    AddProduct(clone);
    SelectInspectionProduct(clone);
    ReleaseProductRef(clone);
    return SOAP_OK;
}

int ZOR__ProductDelete(soap* context, char* Product, ZOR__ProductDeleteResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT))
        return SOAP_RESULT_UNAUTHORIZED;
    CProduct* p = FindProductByName(Product ? Product : "");
    if (!p)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    // The file goes first, so the product stays listed when its file can't be removed. A product
    // that was never stored has no file, which counts as success.
    const int removed = p->m_stored ? DeleteProductFile(p) : 0;
    if (removed != 0) {
        // The reference is dropped here on failure and by DeleteProduct on success. Wrapping p in
        // a ProductRef would drop it twice.
        ReleaseProductRef(p);
        return SoapReceiverFault(context, soapfault::kCantDeleteProduct, removed);
    }
    DeleteProduct(p); // marks it and drops the lookup's reference
    return SOAP_OK;
}

int ZOR__ProductGetList(soap* context, ZOR__ProductGetListResponse& response) {
    std::vector<std::string> names;
    // The names are copied into strings, so the reply does not depend on the products after the
    // walk.
    for (CProduct* p = FirstProduct(); p; p = NextProduct(p, true))
        names.emplace_back(static_cast<const char*>(p->m_name));
    return StringListToSoapArray(context, names, response.Products)
               ? SOAP_OK
               : SoapReceiverFault(context, soapfault::kOutOfMemory);
}

int ZOR__ProductSetInspectionProduct(soap* context, char* ProductName,
                                     ZOR__ProductSetInspectionProductResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SELECT))
        return SOAP_RESULT_UNAUTHORIZED;
    ProductRef ref(FindProductByName(ProductName ? ProductName : ""));
    if (!ref.p)
        return SoapSenderFault(context, soapfault::kNoSuchProduct);
    // The reference from the lookup is still ours and is dropped by ref on return.
    SelectInspectionProduct(ref.p);
    return SOAP_OK;
}

int ZOR__ProductGetInspectionProduct(soap* context, ZOR__ProductGetInspectionProductResponse& response) {
    ProductRef ref(GetInspectionProduct());
    // Having no inspection product is not a fault; the reply then leaves the name unset.
    if (!ref.p)
        return SOAP_OK;
    response.InspectionProduct = SoapStrDup(context, ref.p->m_name);
    return response.InspectionProduct ? SOAP_OK : SoapReceiverFault(context, soapfault::kOutOfMemory);
}

int ZOR__ProductSaveToFlash(soap* context, char* ProductName, ZOR__ProductSaveToFlashResponse& response) {
    if (!SoapHasRight(context, SOAP_RIGHT_SAVE))
        return SOAP_RESULT_UNAUTHORIZED;
    std::string fileName;
    // Any result other than 0 is a fault that SaveToFlash has already prepared, so it is passed on
    // as it is.
    if (const int r = SaveToFlash(context, ProductName, fileName))
        return r;
    response.FileName = SoapStrDup(context, fileName.c_str());
    return response.FileName ? SOAP_OK : SoapReceiverFault(context, soapfault::kOutOfMemory);
}

int ZOR__ProductBackup(soap* context, char* ProductName, ZOR__ProductBackupResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_SAVE))
        return SOAP_RESULT_UNAUTHORIZED;
    std::string fileName;
    // Saving comes first, so that the attached file matches the product in memory.
    if (const int r = SaveToFlash(context, ProductName, fileName))
        return r;
    soap_set_dime(context);
    // Starts from an empty list, so that attachments of the request are not sent back with the
    // reply.
    context->dime.first = context->dime.last = nullptr;
    auto* helper = new (std::nothrow) CDimeFileHelper;
    if (!helper)
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    // Linked before the next step that can fail, so the returns below leave the helper to the list
    // and must not delete it.
    LinkDimeHelper(context, helper);
    // For handle 12 the id is cid:flash_file/product/p_12.prd. ZOR__ProductRestore accepts this
    // form, so a client can send the attachment back under the same id.
    const std::string id = std::string(DIME_FLASH_FILE_PREFIX) + fileName;
    // The runtime uses the id while it sends, after this function has returned and the string is
    // gone.
    char* idText = SoapStrDup(context, id.c_str());
    if (!idText)
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    // Size 0: the runtime reads the file through the helper while it sends, in chunks.
    if (soap_set_dime_attachment(context, reinterpret_cast<char*>(static_cast<CDimeIoHelper*>(helper)), 0,
                                 "application/octet-stream", idText, 0, nullptr) != SOAP_OK)
        return SoapReceiverFault(context, soapfault::kDimeError, context->error);
    return SOAP_OK;
}

int ZOR__ProductRestore(soap* context, ZOR__ProductRestoreResponse& response) {
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT))
        return SOAP_RESULT_UNAUTHORIZED;
    // Each matching attachment is restored in turn. The first failure ends the loop, but products
    // already restored stay in the list. After several attachments the reply names the last one.
    for (soap_multipart::iterator it = context->dime.begin(); it != context->dime.end(); ++it) {
        unsigned number = 0;
        // Attachments with other ids are passed over without a fault.
        if (!ParseProductFileId((*it).id, &number))
            continue;
        // The file name is made from the number, never taken from the id.
        const std::string path = ProductFilePath(number);
        auto* restored = new (std::nothrow) CProduct(false);
        if (!restored) {
            FsDelete(path.c_str());
            return SoapReceiverFault(context, soapfault::kOutOfMemory);
        }
        // Read into a product of its own, so a damaged file leaves the listed one as it was.
        if (!ReadProductFile(restored, path.c_str())) {
            delete restored;
            FsDelete(path.c_str());
            return SoapReceiverFault(context, soapfault::kErrorSavingProduct);
        }
        // The number is at most 32767 by the check in ParseProductFileId, so the cast loses
        // nothing.
        restored->m_handle = static_cast<uint16_t>(number);
        // The product was just read from its own file, so it counts as stored and unchanged, and
        // SaveToFlash will not write it again.
        restored->m_stored = 1;
        restored->m_modified = 0;
        // Looked up before the new product is added, as both have the same handle. The reference
        // lasts to the end of this pass, which PutRestoredProduct relies on.
        ProductRef existing(FindProductByHandle(static_cast<int>(number)));
        PutRestoredProduct(restored, existing.p);
        // The name is copied while our reference still holds the product. The copy is tested after
        // the release, so a failed copy does not leave a reference behind.
        response.ProductName = SoapStrDup(context, restored->m_name);
        ReleaseProductRef(restored); // the list holds it now
        if (!response.ProductName)
            return SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    return SOAP_OK;
}
