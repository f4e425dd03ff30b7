// A fresh flash with a document root, an empty virtual file system and an open user list, and a
// request served the way a worker serves it, its answer recorded.
#pragma once

#include "web/auth/web_auth.h"
#include "web/http/http_connection.h"
#include "web/http/http_server.h"
#include "web/request/request_handling.h"
#include "web/vfs/vfs.h"
#include "web/web_server_module.h"

#include "foundation/base/zor_array.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

class WebFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        SetFlashFileName(nullptr);
        ASSERT_EQ(InitFlashStore(), 0);
        ASSERT_EQ(IsFlashReady(), 0);
        const int32_t made = FsMakeDir("/webs"); // the flash store may have made it already
        ASSERT_TRUE(made == 0 || made == FS_EXISTS) << made;
        ResetVfs();
        ASSERT_EQ(InitVfs(), 0);
        SetUsers({});
        ClearNonces();
        GetWebServerModule().m_authMode = WEB_AUTH_DIGEST;
    }
    void TearDown() override {
        ResetVfs();
        SetUsers({});
        ShutdownFlashStore();
    }

    static void PutFile(const char* path, const std::string& data) {
        FsFile* file = FsOpen(path, "w");
        ASSERT_NE(file, nullptr) << path;
        if (!data.empty()) {
            ASSERT_EQ(FsWrite(data.data(), 1, static_cast<int32_t>(data.size()), file),
                      static_cast<int32_t>(data.size()));
        }
        ASSERT_EQ(FsClose(file), 0);
    }

    struct User {
        const char* name;
        const char* password;
        uint32_t rights;
    };
    // Record 1 is the default identity of requests without credentials.
    static void SetUsers(const std::vector<User>& users) {
        CZorArray<UserRecord> list(static_cast<int>(users.size()));
        for (size_t i = 0; i < users.size(); ++i) {
            const User& u = users[i];
            UserRecord& r = list[static_cast<int>(i)];
            r = UserRecord{};
            r.type = USER_NAMED;
            r.rights = u.rights;
            std::strncpy(r.name, u.name, sizeof r.name - 1);
            std::strncpy(r.password, u.password, sizeof r.password - 1);
        }
        SetUserList(list, 0);
    }

    // The whole answer to the request bytes, as a worker would send it.
    static std::string Serve(const std::string& request, long sendLimit = -1) {
        CMemoryConnection connection(request);
        connection.sendLimit = sendLimit;
        ServeHttpConnection(connection, WebRequestCallback);
        return connection.written;
    }
    static std::string Get(const std::string& target, const std::string& headers = "") {
        return Serve("GET " + target + " HTTP/1.1\r\nHost: camera\r\n" + headers + "\r\n");
    }
    static std::string Body(const std::string& answer) {
        size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    static std::string Head(const std::string& answer) {
        size_t end = answer.find("\r\n\r\n");
        return answer.substr(0, end == std::string::npos ? answer.size() : end + 4);
    }
};
