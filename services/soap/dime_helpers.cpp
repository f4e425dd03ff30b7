/*
 * Connects gSOAP's DIME attachment callbacks to helper objects that stream product files to and
 * from flash and send inspection images as BMP. InstallDimeHooks puts the hooks into a context;
 * the runtime then passes each hook a handle, which is a CDimeIoHelper, and the hook forwards the
 * call to its virtual method. Incoming attachments get a helper made in WriteOpenHook, after the
 * id and the user's right are checked. Helpers linked to a context hang in a list on context->user
 * until DeleteDimeHelpers frees them.
 */
#include "services/soap/dime_helpers.h"

#include "services/soap/soap_support.h"

#include "imaging/export/bmp_export.h"
#include "inspection/acquisition/image_pool.h"
#include "web/results/inspect_data_server.h"

#include "soapH.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// The flash file's name: the id after the prefix.
const char* FlashFileName(const char* id) {
    // The id must already be known to start with the prefix; both callers compare it first,
    // ignoring case.
    return id + std::strlen(DIME_FLASH_FILE_PREFIX);
}

void* ReadOpenHook(soap* context, void* handle, const char* id, const char* type, const char* options) {
    // The handle travels as void*, so it must have been stored as a CDimeIoHelper*, not as a
    // pointer to a derived class, for this cast to be valid.
    auto* helper = static_cast<CDimeIoHelper*>(handle);
    return helper ? helper->ReadOpen(context, id, type, options) : nullptr;
}

size_t ReadHook(soap* context, void* handle, char* buffer, size_t size) {
    auto* helper = static_cast<CDimeIoHelper*>(handle);
    return helper ? helper->Read(context, buffer, size) : 0;
}

void ReadCloseHook(soap* context, void* handle) {
    if (auto* helper = static_cast<CDimeIoHelper*>(handle))
        helper->ReadClose(context);
}

// An incoming attachment must be a product file and the connection must hold the product right;
// either failure ends the request before any operation runs.
void* WriteOpenHook(soap* context, const char* id, const char* type, const char* options) {
    unsigned number = 0;
    // Both checks come before anything is allocated or opened, so a refused attachment leaves the
    // flash file untouched. The number itself is not needed here.
    if (!ParseProductFileId(id, &number)) {
        context->error = SOAP_DIME_MISMATCH;
        return nullptr;
    }
    if (!SoapHasRight(context, SOAP_RIGHT_PRODUCT)) {
        context->error = SOAP_RESULT_UNAUTHORIZED;
        return nullptr;
    }
    auto* helper = new (std::nothrow) CDimeFileHelper;
    if (!helper) {
        context->error = SOAP_EOM;
        return nullptr;
    }
    // Linked before it is opened, so DeleteDimeHelpers also frees a helper whose WriteOpen fails.
    LinkDimeHelper(context, helper);
    return helper->WriteOpen(context, id, type, options);
}

int WriteHook(soap* context, void* handle, const char* bytes, size_t size) {
    auto* helper = static_cast<CDimeIoHelper*>(handle);
    // Without a helper the bytes are dropped and the request goes on.
    return helper ? helper->Write(context, bytes, size) : SOAP_OK;
}

void WriteCloseHook(soap* context, void* handle) {
    if (auto* helper = static_cast<CDimeIoHelper*>(handle))
        helper->WriteClose(context);
}

} // namespace

// The defaults refuse to open and carry no data, so a derived class overrides only the direction
// it supports.
CDimeIoHelper* CDimeIoHelper::ReadOpen(soap*, const char*, const char*, const char*) {
    return nullptr;
}
size_t CDimeIoHelper::Read(soap*, char*, size_t) {
    return 0;
}
void CDimeIoHelper::ReadClose(soap*) {}
CDimeIoHelper* CDimeIoHelper::WriteOpen(soap*, const char*, const char*, const char*) {
    return nullptr;
}
void CDimeIoHelper::WriteClose(soap*) {}
int CDimeIoHelper::Write(soap*, const char*, size_t) {
    return SOAP_OK;
}

CDimeIoHelper* CDimeFileHelper::WriteOpen(soap* context, const char* id, const char*, const char*) {
    // m_mode is 0 when idle, 1 while reading and 2 while writing; a helper does one at a time. A
    // busy helper or a foreign id gives null without setting context->error, unlike the failures
    // below.
    if (m_mode != 0 || !id ||
        strncasecmp(id, DIME_FLASH_FILE_PREFIX, std::strlen(DIME_FLASH_FILE_PREFIX)) != 0)
        return nullptr;
    m_out.reset(new (std::nothrow) CZorOFStream);
    if (!m_out) {
        context->error = SOAP_EOM;
        return nullptr;
    }
    if (!m_out->Open(FlashFileName(id))) {
        // Dropping the stream while m_mode is still 0 leaves the helper ready for another open.
        m_out.reset();
        context->error = SOAP_EOF;
        return nullptr;
    }
    m_mode = 2;
    return this;
}

int CDimeFileHelper::Write(soap*, const char* bytes, size_t size) {
    if (m_mode != 2 || !m_out)
        return SOAP_EOF;
    // The stream takes whole pieces; one that it takes only in part ends the attachment.
    while (size > 0) {
        // The stream counts in int, so a larger size is cut: 3000000000 bytes go as 2147483647 and
        // then 852516353.
        const int piece = size > size_t(INT_MAX) ? INT_MAX : static_cast<int>(size);
        if (m_out->Write(bytes, piece) != 0 || m_out->GetLastCount() <= 0)
            return SOAP_EOF;
        bytes += piece;
        size -= static_cast<size_t>(piece);
    }
    return SOAP_OK;
}

void CDimeFileHelper::WriteClose(soap*) {
    m_out.reset();
    m_mode = 0;
}

CDimeIoHelper* CDimeFileHelper::ReadOpen(soap* context, const char* id, const char*, const char*) {
    if (m_mode != 0 || !id ||
        strncasecmp(id, DIME_FLASH_FILE_PREFIX, std::strlen(DIME_FLASH_FILE_PREFIX)) != 0)
        return nullptr;
    m_in.reset(new (std::nothrow) CZorIFStream);
    if (!m_in) {
        context->error = SOAP_EOM;
        return nullptr;
    }
    if (!m_in->Open(FlashFileName(id))) {
        m_in.reset();
        context->error = SOAP_EOF;
        return nullptr;
    }
    m_mode = 1;
    return this;
}

size_t CDimeFileHelper::Read(soap*, char* buffer, size_t size) {
    if (m_mode != 1 || !m_in)
        return 0;
    // Capping the request is enough here, as the caller gets the real count and can ask again.
    const int want = size > size_t(INT_MAX) ? INT_MAX : static_cast<int>(size);
    m_in->ReadBlock(buffer, want);
    // The count decides, not ReadBlock's own result: a short last block still returns its bytes,
    // and 0 means there are no more.
    const int got = m_in->GetLastCount();
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void CDimeFileHelper::ReadClose(soap*) {
    m_in.reset();
    m_mode = 0;
}

CDimeImage::CDimeImage(CWsInspectionResults* results) : m_results(results) {}

// Owns the results object and its transfer buffer. The slot, the overlay and the buffer pointer
// are cleared before the buffer is freed, so the results object holds no stale pointer to it when
// it is deleted.
CDimeImage::~CDimeImage() {
    if (m_results) {
        uint8_t* buffer = m_results->m_transferBuffer;
        m_results->SetImageSlot(-1);
        m_results->SetOverlayBuffer(nullptr);
        m_results->m_transferBuffer = nullptr;
        if (buffer)
            FreeImageTransferBuffer(buffer);
        delete m_results;
    }
}

CDimeIoHelper* CDimeImage::ReadOpen(soap*, const char*, const char*, const char*) {
    if (!m_results)
        return nullptr;
    // The whole BMP is written into m_stream here, and Read then drains it. The last argument is
    // true only when a marking type is set and there is a transfer buffer.
    WriteImageBmp(m_stream, *m_results, 1, m_results->m_markingType != 0 && m_results->m_transferBuffer);
    return this;
}

size_t CDimeImage::Read(soap*, char* buffer, size_t size) {
    const int want = size > size_t(INT_MAX) ? INT_MAX : static_cast<int>(size);
    m_stream.ReadBlock(buffer, want);
    // The stream can be both written and read; the qualified name picks the count of the reading
    // side.
    const int got = m_stream.CZorIStream::GetLastCount();
    return got > 0 ? static_cast<size_t>(got) : 0;
}

void CDimeImage::ReadClose(soap*) {}

// Accepts the prefix in any case, then exactly "/product/p_", one or more digits and ".prd".
// "p_12.prd" gives 12 and "p_007.prd" gives 7, while "p_.prd" or anything after ".prd" is refused.
// On failure number is left unchanged; it may be null.
bool ParseProductFileId(const char* id, unsigned* number) {
    const size_t prefix = std::strlen(DIME_FLASH_FILE_PREFIX);
    if (!id || strncasecmp(id, DIME_FLASH_FILE_PREFIX, prefix) != 0)
        return false;
    const char* p = id + prefix;
    constexpr const char* kHead = "/product/p_";
    if (std::strncmp(p, kHead, std::strlen(kHead)) != 0)
        return false;
    p += std::strlen(kHead);
    unsigned long value = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + unsigned(*p - '0');
        // Checked after each digit, so a long run of digits is refused before value can overflow.
        if (value > kMaxProductFileNumber)
            return false;
        ++p;
    }
    if (p == digits || std::strcmp(p, ".prd") != 0)
        return false;
    if (number)
        *number = static_cast<unsigned>(value);
    return true;
}

// Pushes the helper onto the front of the list and hands its ownership to the context.
// context->user must hold nothing but this list, and a helper must be linked only once, or it
// would be deleted twice.
void LinkDimeHelper(soap* context, CDimeIoHelper* helper) {
    helper->m_next = static_cast<CDimeIoHelper*>(context->user);
    context->user = helper;
}

void DeleteDimeHelpers(soap* context) {
    auto* helper = static_cast<CDimeIoHelper*>(context->user);
    // The list is detached first, so a second call finds nothing to delete.
    context->user = nullptr;
    while (helper) {
        CDimeIoHelper* next = helper->m_next;
        delete helper;
        helper = next;
    }
}

namespace {

// The runtime's own writer of an answer's HTTP head, which the hook below calls.
std::atomic<int (*)(soap*, int, ULONG64)> g_writeResponseHead{nullptr};

// The options of a request's DIME record stay in the context, and an answer without a body (the
// runtime's empty answer) writes them into its DIME record taking their length from their own
// bytes: options a client sent with a length of their own would be read, and sent, past their
// end. An answer with a body has cleared them when it was counted; none carries options.
int WriteResponseHead(soap* context, int status, ULONG64 count) {
    context->dime.options = nullptr;
    return g_writeResponseHead.load()(context, status, count);
}

} // namespace

void InstallDimeHooks(soap* context) {
    // Installing twice must not save the hook as its own original, or WriteResponseHead would call
    // itself without end. The saved pointer is shared by all contexts, so they must start with the
    // same runtime writer.
    if (context->fresponse != WriteResponseHead) {
        g_writeResponseHead.store(context->fresponse);
        context->fresponse = WriteResponseHead;
    }
    context->fdimereadopen = ReadOpenHook;
    context->fdimeread = ReadHook;
    context->fdimereadclose = ReadCloseHook;
    context->fdimewriteopen = WriteOpenHook;
    context->fdimewrite = WriteHook;
    context->fdimewriteclose = WriteCloseHook;
}
