// What plant systems post to the web server: the first byte picks the target.
//   0: an envelope body through HandlePostedXml (register memory and an empty product list);
//   1: a control body through the register action path;
//   2: URL-encoded text through CUrlQueryTable::Parse;
//   3: a POST with the Content-Length of the next two bytes and the rest as what the client sends,
//      through the request handling and the body pump into a program that echoes its input, or
//      (odd length) into set_param.cgi.
#include "web/cgi/cgi_programs.h"
#include "web/cgi/url_query_table.h"
#include "web/http/http_connection.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/vfs/vfs.h"
#include "web/xml/posted_xml.h"
#include "web/xml/register_control.h"

#include "comms/register/register_memory.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace {

class CNullOStream : public CZorOStream {
public:
    CNullOStream() : CZorOStream(ModeBinary) {}
    int Write(const void*, int n) override { return n >= 0 ? 0 : -2; }
};

// Reads its whole input and writes it back.
class CEchoInputEntry : public CVfsExecDirEntry {
public:
    int Execute(CZorIStream* input, CZorOStream* output, const char* const*, int, int32_t) override {
        char piece[64];
        for (;;) {
            const int result = input->Read(piece, sizeof piece);
            if (input->GetLastCount() > 0)
                output->Write(piece, input->GetLastCount());
            if (result != 0 || input->GetLastCount() <= 0)
                return 0;
        }
    }
};

bool Setup() {
    KSInit();
    SetFlashFileName(nullptr);
    if (InitFlashStore() != 0)
        return false;
    FsMakeDir("/webs");
    InitRegisterMemory(REGMEM_MIN_SIZE);
    RegisterWebCgiPrograms();
    InitVfs();
    AddVfsExecEntry("/cgi_bin/echo.cgi", new CEchoInputEntry());
    // Malformed bodies are copied to a debug file: keep it out of the working directory.
    char folder[] = "/tmp/fuzz_web_actions_XXXXXX";
    if (mkdtemp(folder))
        SetPostedXmlDebugFolder(folder);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 1)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 4) {
    case 0: {
        CNullOStream out;
        HandlePostedXml(text, length, out);
        RequiredPostedXmlRight(text, length);
        break;
    }
    case 1: {
        std::string envelope;
        AnswerRegisterAction(text, length, &envelope);
        RegisterActionName(text, length);
        break;
    }
    case 2: {
        CUrlQueryTable table;
        table.Parse(text, static_cast<int>(length));
        table.GetValue("Marking", false);
        break;
    }
    default: {
        if (length < 2)
            break;
        const unsigned declared = (unsigned(data[1]) << 8) | data[2];
        const std::string target = declared & 1 ? "/cgi_bin/set_param.cgi" : "/cgi_bin/echo.cgi";
        CMemoryConnection connection("POST " + target +
                                     " HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                                     std::string(text + 2, length - 2));
        connection.sendLimit = 1 << 20;
        const int32_t running = KSGetRunningThreadCount();
        ServeHttpConnection(connection, WebRequestCallback);
        // A program run signals its end before its thread has ended: the input is over only once
        // that thread is gone, or the leak check after it sees the thread's state half torn down.
        KSWaitThreadsEnded(running, 10000);
        break;
    }
    }
    return 0;
}
