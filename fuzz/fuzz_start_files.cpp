// The settings files the camera reads from its flash at start-up, and the host's own files, whatever
// they hold: byte 0 picks the reader, the rest is the file's content (put on the flash through the
// compressing parameter stream as a save writes it, so mutations reach the fields rather than the
// compression; the host's files are plain files in a temporary folder). What was read is written
// back with the module's own writer where it has one.
//    0 image manager           1 CCD                      2 system (trigger, name, register size)
//    3 system command codes    4 power-on product         5 a product file in the product walk
//    6 image sequence          7 QNT gateway client       8 QNT server
//    9 Modbus slave           10 Modbus master list      11 Ethernet terminals
//   12 EtherNet/IP flag       13 Ethernet I/O coupler    14 script register backup
//   15 spectral calibration   16 the host's profile      17 a resource string table
// With FUZZ_START_FILES_SEEDS set to a folder, start-up writes one seed per reader there from the
// modules' own writers (the profile and the string table from small texts) and the run goes on.
#include "comms/coupler/enet_io.h"
#include "comms/eip/ethernet_ip.h"
#include "comms/ethterm/ethernet_terminal.h"
#include "comms/modbus/modbus_master.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/qnt/qnt_client.h"
#include "comms/qnt/qnt_server.h"
#include "comms/register/register_memory.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/users/access_list.h"
#include "host/camera/digitizer.h"
#include "host/morvantis_app.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/system/system_command.h"
#include "platform/shell/profile.h"
#include "platform/shell/string_table.h"
#include "program/compose_program.h"
#include "script/lib/file_natives.h"
#include "vision/spectral/spectral_calibration.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxInput = 65536;
constexpr int kReaders = 18;
constexpr const char* kProductFile = "/product/p_1.prd";

const char* const kFlashFiles[kReaders] = {kImageManParamsFile,
                                           kCcdParamsFile,
                                           kSystemParamsFile,
                                           kSystemCodesFile,
                                           "POWERON_PRODUCT.def",
                                           kProductFile,
                                           kImageLoadFile,
                                           "QNT_FIELDBUS_GATEWAY.def",
                                           "QNT_SERVER_PARAMS.def",
                                           "MODBUS_SLAVE_PARAMS.def",
                                           "MODBUSMASTER_LIST.lst",
                                           "ENET_TERM_MANAGER.def",
                                           "AB_ENET_FLAG.def",
                                           "ENET_IO_MAN.def",
                                           SCRIPT_REGISTER_BACKUP,
                                           CSpectralCalibration::kFileName,
                                           nullptr,
                                           nullptr};

char g_folder[] = "/tmp/fuzz_start_files.XXXXXX";

bool PutFile(const char* path, const uint8_t* data, size_t size) {
    CParamFileStream file;
    if (file.Open(path, CParamFileStream::Writing) != 0)
        return false;
    const int r = size ? file.Write(data, int(size)) : 0;
    return file.Close() == 0 && r == 0;
}

// The content a writer left, decompressed.
std::vector<uint8_t> GetFile(const char* path) {
    std::vector<uint8_t> content;
    CParamFileStream file;
    if (file.Open(path, CParamFileStream::Reading) != 0)
        return content;
    uint8_t block[4096];
    for (;;) {
        if (file.CZorIStream::Read(block, sizeof block) != 0 && file.CZorIStream::GetLastCount() <= 0)
            break;
        const int n = file.CZorIStream::GetLastCount();
        if (n <= 0)
            break;
        content.insert(content.end(), block, block + n);
        if (n < static_cast<int>(sizeof block))
            break;
    }
    file.Close();
    return content;
}

std::string HostFile(const char* name) {
    return std::string(g_folder) + "/" + name;
}

bool PutHostFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

// A session that may do everything, for the commands that empty the lists between inputs.
struct Session {
    Session() {
        s.request = MsgStreamCreate(2048, 2);
        s.reply = MsgStreamCreate(2048, 2);
        s.rights = ALL_RIGHTS;
    }
    ~Session() {
        MsgStreamDelete(s.request);
        MsgStreamDelete(s.reply);
    }
    TMState s;
};

void DeleteModbusMasterNodes() {
    std::vector<uint8_t> status(1 << 20);
    CZorRawOutStream out(status.data(), static_cast<int>(status.size()));
    WriteModbusMasterStatus(out);
    CZorRawInStream in(status.data(), out.GetLength());
    Session session;
    for (;;) {
        int16_t id = -1;
        bool running = false;
        uint8_t state = 0;
        if (in.ReadShort(&id) != 0 || in.ReadBool(&running) != 0 || in.ReadUChar(&state) != 0)
            break;
        MsgStreamReset(session.s.request);
        session.s.request->WriteUChar('D');
        session.s.request->WriteShort(id);
        ModbusMasterCommand(&session.s);
    }
}

void DeleteEthernetTerminals() {
    const uint8_t none = 0;
    for (uint32_t id = 0; id <= 0xFFFF; ++id) {
        if (!FindEthernetTerminal(static_cast<uint16_t>(id)))
            continue;
        CZorRawInStream in(&none, 0);
        ApplyEthernetTerminalRecord(in, ENET_TAG_DELETE, static_cast<uint16_t>(id));
    }
}

void DeleteProducts() {
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
}

// What the host does with its profile at start: the image sequence, the ports, the resource
// library's name and its version check.
void ReadProfile(const std::string& path) {
    CProfile profile;
    profile.SetPath(path);
    (void)CMorvantisApp::ReadImageSequence(profile);
    (void)profile.GetString("Settings", "Resource DLL", "PvxEmulatorRes.dll");
    (void)profile.GetInt("Settings", "IgnoreLocalizationVersion", 0);
    (void)profile.GetInt("Settings", "CreateDumpOnException", 0);
    (void)profile.GetInt("Ethernet", "EmulatorSystemTerminalPort", 0);
    (void)profile.GetInt("Ethernet", "EmulatorDataLinkPort", 0);
    // A write rewrites the file from what was read.
    profile.WriteInt("Image Sequence", "Current Number", 7);
}

void ReadStringTable(const std::string& path) {
    std::unique_ptr<CResourceLibrary> library = CResourceLibrary::Load(path);
    if (!library)
        return;
    const std::string* text = library->FindString(1);
    std::string format = text ? *text : std::string("%s");
    (void)ShellFormatString(format.substr(0, 1000), {"name", library->GetProductVersion().c_str(), "1.0"});
    ShellSetResourceLibrary(std::move(library));
    (void)ShellLoadString(1);
    ShellSetResourceLibrary(nullptr);
}

void Read(int reader, const uint8_t* data, size_t size) {
    switch (reader) {
    case 0:
        if (LoadImageManagerParams() == 0)
            SaveImageManagerParams();
        break;
    case 1:
        if (LoadCcdParams())
            SaveCcdParams();
        break;
    case 2:
        if (LoadSystemParams())
            SaveSystemParams();
        break;
    case 3:
        if (LoadSystemCommandCodes())
            SaveSystemCommandCodes();
        break;
    case 4:
        // The product store is empty: the handle read is looked up and found nowhere.
        if (CProduct* found = FindProductByHandle(LoadPowerOnProduct()))
            ReleaseProductRef(found);
        break;
    case 5:
        LoadAllProducts();
        DeleteProducts();
        break;
    case 6:
        if (LoadImageSequenceFile())
            SaveImageSequenceFile();
        break;
    case 7:
        LoadQntClientSettings();
        SaveQntClientSettings();
        break;
    case 8:
        LoadQntServerSettings();
        SaveQntServerSettings();
        break;
    case 9:
        LoadModbusSlaveParams();
        SaveModbusSlaveParams();
        break;
    case 10:
        if (LoadModbusMasterList())
            SaveModbusMasterList();
        DeleteModbusMasterNodes();
        break;
    case 11:
        if (LoadEthernetTerminals())
            SaveEthernetTerminals();
        DeleteEthernetTerminals();
        break;
    case 12:
        if (LoadEtherNetIpFlag() == 0)
            SaveEtherNetIpFlag();
        break;
    case 13:
        LoadEnetIoSettings();
        SaveEnetIoSettings();
        break;
    case 14:
        RestoreScriptRegisters();
        break;
    case 15:
        if (GetSpectralCalibration().Load())
            GetSpectralCalibration().Save();
        break;
    case 16: {
        const std::string path = HostFile("profile.INI");
        if (PutHostFile(path, data, size))
            ReadProfile(path);
        break;
    }
    default: {
        const std::string path = HostFile("strings.txt");
        if (PutHostFile(path, data, size))
            ReadStringTable(path);
        break;
    }
    }
}

// One seed per reader from the modules' own writers.
void WriteSeeds(const std::string& folder) {
    SaveImageManagerParams();
    SaveCcdParams();
    SaveSystemParams();
    SaveSystemCommandCodes();
    SavePowerOnProduct(1);
    {
        CProduct* p = CreateProduct(nullptr);
        AddProduct(p);
        SaveProduct(p);
        char name[64];
        std::snprintf(name, sizeof name, "/product/p_%u.prd", static_cast<unsigned>(GetProductHandle(p)));
        FsRename(name, "p_1.prd");
        DeleteProduct(p);
    }
    {
        // The digitizer writes its file only once started (its thread runs): the same layout by
        // hand, stamp and type, three 200-byte texts, first, last, current and digits.
        std::vector<uint8_t> content;
        auto word = [&content](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                content.push_back(static_cast<uint8_t>(v >> shift));
        };
        word(kImageLoadStamp);
        word(0);
        for (const char* text : {"images/", "Image", "PNG"}) {
            std::vector<uint8_t> field(200, 0);
            std::memcpy(field.data(), text, std::strlen(text));
            content.insert(content.end(), field.begin(), field.end());
        }
        for (uint32_t v : {1u, 9u, 4u, 3u})
            word(v);
        PutFile(kImageLoadFile, content.data(), content.size());
    }
    SaveQntClientSettings();
    SaveQntServerSettings();
    SaveModbusSlaveParams();
    {
        // A node with a read and a write, through the list's own node writer.
        ModbusMasterNode node;
        const uint8_t address[4] = {127, 0, 0, 1};
        node.SetAddress(address);
        node.name = "Node";
        node.transactions.resize(2);
        node.transactions[0].functionCode = 3;
        node.transactions[0].count = 4;
        node.transactions[1].id = 1;
        node.transactions[1].functionCode = 16;
        node.transactions[1].localAddress = 16;
        node.transactions[1].count = 2;
        node.transactions[1].name = "Out";
        CParamFileStream file;
        if (file.Open("MODBUSMASTER_LIST.lst", CParamFileStream::Writing) == 0) {
            file.WriteUInt(MODBUS_MASTER_FILE_STAMP);
            file.WriteShort(1);
            WriteModbusMasterNode(file, node);
            file.WriteShort(-1);
            file.Close();
        }
    }
    {
        FindOrCreateEthernetTerminal(3);
        SaveEthernetTerminals();
        DeleteEthernetTerminals();
    }
    SaveEtherNetIpFlag();
    SaveEnetIoSettings();
    SaveScriptRegisters(12, 40);
    GetSpectralCalibration().Save();
    for (int reader = 0; reader < kReaders; ++reader) {
        std::vector<uint8_t> seed{static_cast<uint8_t>(reader)};
        if (kFlashFiles[reader]) {
            const std::vector<uint8_t> content = GetFile(kFlashFiles[reader]);
            seed.insert(seed.end(), content.begin(), content.end());
        } else {
            const std::string text =
                reader == 16 ? "[Settings]\nResource DLL=strings.txt\nIgnoreLocalizationVersion=0\n"
                               "[Ethernet]\nEmulatorSystemTerminalPort=3246\n[Image Sequence]\n"
                               "Sequence Type=0\nDirectory=images/\nPrefix=Image\nFileType=image/png\n"
                               "First Number=1\nCurrent Number=4\nLast Number=9\nFileDigits=3\n"
                             : "; strings\nProductVersion=1.0\n1=Version %s of %s, not %s\n2=Ready\n";
            seed.insert(seed.end(), text.begin(), text.end());
        }
        std::ofstream out(folder + "/seed_" + std::to_string(reader), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    InitRegisterMemory(-1);
    FsMakeDir("/product");
    if (!mkdtemp(g_folder))
        __builtin_trap();
    std::atexit([] {
        for (const char* name : {"profile.INI", "strings.txt"})
            unlink(HostFile(name).c_str());
        rmdir(g_folder);
    });
    if (const char* folder = std::getenv("FUZZ_START_FILES_SEEDS"))
        WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    const int reader = data[0] % kReaders;
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;
    const char* file = kFlashFiles[reader];
    if (file && !PutFile(file, body, bodySize))
        return 0;
    Read(reader, body, bodySize);
    if (file)
        FsDelete(file);
    return 0;
}
