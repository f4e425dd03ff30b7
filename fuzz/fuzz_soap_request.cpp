// The SOAP service over bytes in memory. The first byte picks the target:
//   even: the rest is what a client sends on one connection (HTTP requests with envelopes or DIME
//         messages), served with the server's hooks, plugin and dispatch against a product store
//         holding one product;
//   odd:  the rest is the value of an Authorization header, through the plugin's header hook.
#include "services/soap/soap_auth_plugin.h"
#include "services/soap/soap_memory_connection.h"
#include "services/soap/soap_server.h"

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include "soapH.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxInput = 65536;

// The store as each input finds it: one product named "Alpha", no other.
void ResetProducts() {
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    if (CProduct* p = CreateProduct(nullptr)) {
        SetProductName(p, "Alpha");
        AddProduct(p);
        ReleaseProductRef(p);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    SetLoginPauseFunction([](int32_t) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        ResetProducts();
        ServeSoapFromMemory(rest);
        return 0;
    }
    int error = 0;
    soap* context = NewSoapServiceContext(&error);
    if (!context)
        return 0;
    std::strcpy(context->msgbuf, "POST / HTTP/1.1");
    SoapAuthCheckAuthorization(context, "Authorization", rest.c_str());
    soap_free(context);
    return 0;
}
