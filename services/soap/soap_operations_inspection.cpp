// The inspection operations (start, stop, trigger, results with the inspected image) and the
// system operations (status, back-up and restore, which do nothing).
#include "services/soap/dime_helpers.h"
#include "services/soap/soap_script_hooks.h"
#include "services/soap/soap_support.h"

#include "comms/background/background_terminal.h"
#include "comms/resultstr/result_strings.h"
#include "comms/services/service_callback.h"
#include "foundation/os/ks_os.h"
#include "foundation/version/mac_address.h"
#include "foundation/version/version_info.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/sync/sync_controller.h"
#include "web/results/inspect_data_server.h"

#include "soapH.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Re-inspection for the image only: the markings are drawn, no result text is made.
class CLocalResultsStringGenerator : public CWsResultsStringGenerator {
public:
    int Generate(std::string&, CProduct*, int) override { return 1; }
};

// The limits, as a pair, that ZOR__InspectionGetResults hands to FindNextImageWithResult to say
// which inspection results qualify.
struct ImageRange {
    int low;
    int high;
};

// Values between -1 and 16 fall in neither the fail range nor the pass range, just in the default
// one. ImageNone takes the default too, so a request for text alone still looks for an image from
// -1 to 63.
ImageRange RangeOf(int inspectionImage) {
    switch (inspectionImage) {
    case ImageFail:
        return {16, 63};
    case ImagePass:
        return {-1, -1};
    default:
        return {-1, 63};
    }
}

} // namespace

int ZOR__InspectionStart(soap* context, ZOR__InspectionStartResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_INSPECTION))
        return SOAP_RESULT_UNAUTHORIZED;
    SetRunMode(true);
    return SOAP_OK;
}

int ZOR__InspectionStop(soap* context, ZOR__InspectionStopResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_INSPECTION))
        return SOAP_RESULT_UNAUTHORIZED;
    SetRunMode(false);
    return SOAP_OK;
}

int ZOR__InspectionTrigger(soap* context, ZOR__InspectionTriggerResponse&) {
    if (!SoapHasRight(context, SOAP_RIGHT_INSPECTION))
        return SOAP_RESULT_UNAUTHORIZED;
    const bool enabled = IsInspectionEnabled();
    // A trigger mode other than 0 is refused outright. In mode 0 a disabled inspection may still
    // be triggered while play requests exist, and TriggerInspection then gets 0 instead of 1.
    if (GetTriggerMode() != 0 || (!enabled && !HasPlayRequests()))
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    TriggerInspection(enabled ? 1 : 0);
    return SOAP_OK;
}

int ZOR__InspectionGetResults(soap* context, ZOR__InspectionParams* parameters,
                              ZOR__InspectionResultsStringParams* pResultsSel, int imageId,
                              ZOR__InspectionGetResultsResponse& response) {
    // Both structures are read from here on, so a request that left one out has to be turned away
    // first.
    if (!parameters || !pResultsSel)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    const bool scriptText = pResultsSel->Selection == ScriptResultsString;
    // The name is later turned into a std::string, which must not be built from a null pointer.
    if (scriptText && !pResultsSel->ScriptName)
        return SoapSenderFault(context, soapfault::kInvalidParameter);
    // Running a background script by name needs the script right, as ScriptCall does.
    if (scriptText && !SoapHasRight(context, SOAP_RIGHT_SCRIPT))
        return SOAP_RESULT_UNAUTHORIZED;
    // Nothing was asked for, and returning before the search means that no image slot use has to
    // be given back.
    if (parameters->InspectionImage == ImageNone && pResultsSel->Selection == NoResultsString)
        return SOAP_OK;
    const ImageRange range = RangeOf(parameters->InspectionImage);
    // A slot found here comes with a use that must be given back. Until the results object has
    // taken the slot, each exit has to do that itself.
    const int slot = FindNextImageWithResult(imageId, range.low, range.high);
    // No matching image is not a fault: the reply goes out with its fields as they came in.
    if (slot < 0)
        return SOAP_OK;
    // Taken before the re-inspection, so that the time later passed to a script includes it.
    const int32_t started = KSGetTicks();
    auto* results = new (std::nothrow) CWsInspectionResults;
    if (!results) {
        ReleaseImageSlotUse(slot);
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    int users = 0;
    // A null buffer is not acted on until the helper is linked below, since the helper list then
    // does the clean-up.
    results->m_transferBuffer = AllocImageTransferBuffer(&users);
    results->SetImageSlot(slot);
    auto* image = new (std::nothrow) CDimeImage(results);
    if (!image) {
        // No helper exists to own the results, so they are undone by hand. The buffer pointer is
        // copied first because it lives in the object that is deleted before the buffer is freed.
        uint8_t* buffer = results->m_transferBuffer;
        results->SetImageSlot(-1);
        delete results;
        if (buffer)
            FreeImageTransferBuffer(buffer);
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    // From here the helper list owns the image, and the image owns the results, so the returns
    // below release neither.
    LinkDimeHelper(context, image);
    if (!results->m_transferBuffer)
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    // Reports the image that was found, which need not be the imageId of the request.
    response.imageId = results->m_imageId;
    CLocalResultsStringGenerator generator;
    // Lock and unlock are plain calls without a guard, so no return may be put between them.
    LockInspectionResults();
    // Any negative limit means the product's own time-out.
    results->Generate(&generator, parameters->MaxDuration < 0 ? -1 : parameters->MaxDuration);
    UnlockInspectionResults();
    if (parameters->InspectionImage != ImageNone) {
        soap_set_dime(context);
        // Empties the attachment list, so that the reply carries just the image added below and
        // nothing that arrived with the request.
        context->dime.first = context->dime.last = nullptr;
        if (soap_set_dime_attachment(context, reinterpret_cast<char*>(static_cast<CDimeIoHelper*>(image)), 0,
                                     "image/bmp", "cid:image", 0, nullptr) != SOAP_OK)
            return SoapReceiverFault(context, soapfault::kDimeError, context->error);
    }
    switch (pResultsSel->Selection) {
    case ScriptResultsString: {
        const SoapScriptHooks hooks = GetSoapScriptHooks();
        if (!hooks.runByName)
            return SoapReceiverFault(context, soapfault::kUnknownError, SOAP_SCRIPTS_MISSING);
        // The script gets its own name as its first argument.
        const std::vector<std::string> arguments{pResultsSel->ScriptName};
        std::string output;
        // Ticks since the slot was found: started at 1000 and now at 1250 gives 250.
        const int32_t elapsed = KSGetTicks() - started;
        const int result = hooks.runByName(pResultsSel->ScriptName, arguments, elapsed, output);
        // Overflow has its own fault, so it is tested ahead of the general check.
        if (result == SOAP_SCRIPT_OUTPUT_OVERFLOW)
            return SoapScriptOutputFault(context);
        if (result != 1)
            return SoapReceiverFault(context, soapfault::kJvmError, result);
        // The text is copied because output is gone when this function returns, while the reply is
        // written afterwards.
        response.dataLinkString = SoapStrDup(context, output.c_str());
        return response.dataLinkString ? SOAP_OK : SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    case DLResultsString: {
        CZORString text;
        if (GetLastDataLinkString(text) != 0)
            return SoapReceiverFault(context, soapfault::kUnknownError);
        response.dataLinkString = SoapStrDup(context, text);
        return response.dataLinkString ? SOAP_OK : SoapReceiverFault(context, soapfault::kOutOfMemory);
    }
    // With no text selected, the reply is the image attached above.
    default:
        return SOAP_OK;
    }
}

int ZOR__SystemGetStatus(soap* context, ZOR__SystemGetStatusResponse& response) {
    char version[201] = {};
    FormatVersionString(version, sizeof version);
    // A failed read leaves the address zero rather than whatever the buffer held.
    uint8_t mac[6] = {};
    if (GetMacAddress(0, mac) != 1)
        std::fill(mac, mac + 6, uint8_t{0});
    // Six pairs of digits and five dashes make 17 characters, 18 with the terminator.
    char macText[24];
    std::snprintf(macText, sizeof macText, "%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    // This text stays when the device value can't be read. A value of 42 is shown as 00042, and
    // the longest int32_t takes 11 characters, so 16 bytes are enough.
    char serial[16] = "Unspecified";
    int32_t value = 0;
    if (GetDeviceInfoValue(5, &value) == 0)
        std::snprintf(serial, sizeof serial, "%05d", value);
    ZOR__SystemStatus& status = response.status;
    status.FirmwareVersion = SoapStrDup(context, version);
    status.MACAddress = SoapStrDup(context, macText);
    status.SerialNumber = SoapStrDup(context, serial);
    if (!status.FirmwareVersion || !status.MACAddress || !status.SerialNumber)
        return SoapReceiverFault(context, soapfault::kOutOfMemory);
    return SOAP_OK;
}

int ZOR__SystemBackup(soap*, ZOR__SystemBackupResponse&) {
    return SOAP_OK;
}

int ZOR__SystemRestore(soap*, ZOR__SystemRestoreResponse&) {
    return SOAP_OK;
}
