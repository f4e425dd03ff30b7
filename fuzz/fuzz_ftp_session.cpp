// FTP control sessions over bytes in memory: the command reader, the login, command and rename
// handlers and path resolution against a flash in memory. The first byte's bit 0 lets data
// connections succeed; their uploads are fixed text with line ends of both kinds, or, when bit 1
// is set, what bytes 1-2 (big-endian) count after them: a client's upload of any bytes, stored
// by STOR into the flash and read back by RETR. The rest is what the client sends. An input that
// uploads first deletes what earlier inputs left beside the files set up, so that stored files
// do not fill the flash.
#include "services/ftp/ftp_memory_connection.h"
#include "services/ftp/ftp_session.h"

#include "foundation/base/zor_array.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "platform/flashfs/flash_fs_codes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

void Put(const char* path, const std::string& data) {
    FsFile* file = FsOpen(path, "w");
    if (!file)
        return;
    FsWrite(data.data(), 1, static_cast<int32_t>(data.size()), file);
    FsClose(file);
}

// A failed login's pause is not waited, and its source's failures are forgotten at once: the
// source's next check would otherwise sleep out the rest of the pause (up to 14 s) in real time,
// whether in this input or the next.
void NoPause(int32_t) {
    ForgetLoginFailureAddresses();
}

bool Populate() {
    FsMakeDir("/webs");
    FsMakeDir("/webs/sub");
    FsMakeDir("/webs2");
    Put("/webs/index.html", "<html><body>index</body></html>\n");
    Put("/webs/sub/b.bin", std::string(3000, '\n'));
    Put("/webs2/secret", "outside");
    return FsFileLength("/webs2/secret") == 7;
}

// Deletes what is not kept under the folder, deepest first.
void Sweep(const std::string& folder, const std::set<std::string>& kept) {
    std::vector<std::pair<std::string, bool>> entries;
    FsFind find{};
    const std::string pattern = folder + "/*.*";
    for (int rc = FsFindFirst(pattern.c_str(), &find); rc == 0; rc = FsFindNext(&find))
        entries.emplace_back(folder + "/" + find.filename, (find.attr & flashfs::kFsAttrDir) != 0);
    for (const auto& [path, directory] : entries) {
        if (directory)
            Sweep(path, kept);
        if (kept.count(path) == 0)
            directory ? FsRemoveDir(path.c_str()) : FsDelete(path.c_str());
    }
}

bool Setup() {
    KSInit();
    SetFlashFileName(nullptr);
    if (InitFlashStore() != 0 || !Populate())
        return false;
    CZorArray<UserRecord> users(2);
    const char* names[] = {"user", "guest"};
    const uint32_t rights[] = {ALL_RIGHTS, 0};
    for (int i = 0; i < 2; ++i) {
        users[i] = UserRecord{};
        users[i].type = USER_NAMED;
        users[i].rights = rights[i];
        std::strcpy(users[i].name, names[i]);
        std::strcpy(users[i].password, "pw");
    }
    SetUserList(users, 0);
    SetLoginPauseFunction(NoPause);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready || size < 1)
        return 0;
    std::string upload = "line one\r\nline two\nlone\r";
    size_t at = 1;
    if (data[0] & 2) {
        if (size < 3)
            return 0;
        const size_t length = std::min(size_t(data[1]) << 8 | data[2], size - 3);
        upload.assign(reinterpret_cast<const char*>(data + 3), length);
        at = 3 + length;
        static const std::set<std::string> kept = {
            "/webs", "/webs/sub", "/webs2", "/webs/index.html", "/webs/sub/b.bin", "/webs2/secret"};
        Sweep("", kept);
        if (!Populate())
            return 0;
    }
    CMemoryFtpConnection connection(std::string(reinterpret_cast<const char*>(data + at), size - at));
    connection.dataWorks = (data[0] & 1) != 0;
    connection.upload = upload;
    CFtpSession session(connection);
    session.Run();
    return 0;
}
