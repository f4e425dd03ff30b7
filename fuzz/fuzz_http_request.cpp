// HTTP request heads and what follows from them: the first byte picks the target.
//   0: raw request bytes through the old-form check, Beast's parser, the request handling and the
//      dispatch, against a flash and a virtual file system in memory, the answer recorded;
//   1: an Authorization value through CheckAuthorization and the argument-list parser;
//   2: page text through the include scanner and its directives.
#include "web/auth/mime_arg_table.h"
#include "web/auth/web_auth.h"
#include "web/http/http_connection.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/ssi/document_body.h"
#include "web/vfs/vfs.h"

#include "foundation/base/zor_array.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

class CEchoEntry : public CVfsExecDirEntry {
public:
    int Execute(CZorIStream*, CZorOStream* output, const char* const* arguments, int count,
                int32_t) override {
        for (int i = 0; i < count; ++i)
            output->WriteString(arguments[i]);
        return 0;
    }
};

void Put(const char* path, const std::string& data) {
    FsFile* file = FsOpen(path, "w");
    if (!file)
        return;
    FsWrite(data.data(), 1, static_cast<int32_t>(data.size()), file);
    FsClose(file);
}

bool Setup() {
    KSInit();
    SetFlashFileName(nullptr);
    if (InitFlashStore() != 0)
        return false;
    FsMakeDir("/webs");
    FsMakeDir("/webs/secure");
    FsMakeDir("/webs/sub");
    Put("/webs/index.html", "<html><body>index</body></html>");
    Put("/webs/a.txt", std::string(300, 'a'));
    Put("/webs/page.shtml",
        "x<--#echo var=\"DOCUMENT_NAME\"-->y<--#inspect v=\"image\"-->z<--#exec cmd=\"Echo\"-->");
    Put("/webs/secure/p.html", "secret");
    Put("/webs/sub/b.bin", std::string(70, '\1'));
    InitVfs();
    AddVfsExecEntry("/cgi_bin/echo.cgi", new CEchoEntry());
    AddVfsExecEntry("/scr_bin/Echo", new CEchoEntry());
    CZorArray<UserRecord> users(3);
    const char* names[] = {"admin", "guest", "viewer"};
    const uint32_t rights[] = {ALL_RIGHTS, 0, 0x8000};
    for (int i = 0; i < 3; ++i) {
        users[i] = UserRecord{};
        users[i].type = USER_NAMED;
        users[i].rights = rights[i];
        std::strcpy(users[i].name, names[i]);
        std::strcpy(users[i].password, "pw");
    }
    SetUserList(users, 0);
    // A nonce the seeds can answer is issued like any other.
    BuildDigestChallenge("secure", "127.0.0.1");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 1)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    switch (data[0] % 3) {
    case 0: {
        CMemoryConnection connection(std::string(text, length));
        connection.sendLimit = 1 << 20;
        ServeHttpConnection(connection, WebRequestCallback);
        break;
    }
    case 1: {
        const std::string value(text, length);
        uint32_t rights = 0;
        bool stale = false;
        CheckAuthorization(value.c_str(), static_cast<int>(value.size()), "GET", "/secure/p.html", &rights,
                           &stale, 0);
        CMIMEArgTable table;
        table.Parse(value.data(), static_cast<int>(value.size()));
        break;
    }
    default: {
        CMemoryConnection connection;
        SendParsedText(text, length, connection, "/webs/page.shtml", 30, 1, true);
        break;
    }
    }
    return 0;
}
