// The composition of the program. Read top to bottom it lists everything the layers offer the
// running system and where it goes:
//   1. terminal command groups and product sub-commands (the system terminal's letters)
//   2. terminal session clean-ups
//   3. terminal drivers, camera drivers, I/O coupler types
//   4. TCP/UDP services
//   5. links and hooks between the layers
//   6. start-up steps (the sequence itself is fixed by StartupStep; this fills its places)
//   7. sensor modules (tool types), in the registry's order
//   8. the start-up self-check
// A new module adds its registration to the section of its kind. The sensor registry and the
// terminal driver table keep registration order, so those sections are ordered lists; in the
// others each entry fills its own slot and the order only serves the reader.
#include "program/compose_program.h"

#include "codes/linear/bc_sensor.h"
#include "codes/matrix/reader2d_sensor.h"
#include "comms/background/background_context.h"
#include "comms/background/background_terminal.h"
#include "comms/console/cmd_mgr.h"
#include "comms/coupler/enet_io.h"
#include "comms/coupler/enet_io_device.h"
#include "comms/eip/ethernet_ip.h"
#include "comms/ethterm/ethernet_terminal.h"
#include "comms/image/image_command.h"
#include "comms/image/image_transfer.h"
#include "comms/modbus/modbus_image.h"
#include "comms/modbus/modbus_master.h"
#include "comms/modbus/modbus_serial.h"
#include "comms/modbus/modbus_tcp.h"
#include "comms/productfile_sections.h"
#include "comms/qnt/qnt_client.h"
#include "comms/qnt/qnt_server.h"
#include "comms/register/register_list_manager.h"
#include "comms/register/register_memory.h"
#include "comms/resultstr/data_link_driver.h"
#include "comms/robot/abb_driver.h"
#include "comms/robot/brackwell_driver.h"
#include "comms/robot/fanuc_driver.h"
#include "comms/robot/motoman_driver.h"
#include "comms/serial/chan.h"
#include "comms/serial/serial_ports.h"
#include "comms/services/service_callback.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_records.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/tm_state.h"
#include "host/camera/camera_startup.h"
#include "host/camera/ccd_emulator.h"
#include "host/camera/digitizer.h"
#include "host/emulated_board.h"
#include "host/morvantis_app.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/globalobj/global_object_store.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/acquisition_startup.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product_command.h"
#include "inspection/product/product_startup.h"
#include "inspection/productfile/product_file.h"
#include "inspection/run/cycle_wiring.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensorcmd/sensor_command.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/system/system_command.h"
#include "ocr/fonts/font_command.h"
#include "ocr/fonts/font_files.h"
#include "ocr/sensor/ocr_sensor.h"
#include "program/fieldbus/register_links.h"
#include "program/image/spectral_commands.h"
#include "program/resultstr/result_links.h"
#include "program/scripts/soap_script_links.h"
#include "script/background/background_script.h"
#include "script/console/script_console.h"
#include "script/lib/native_table.h"
#include "script/lib/sensor_natives.h"
#include "script/sensor/script_sensor.h"
#include "sensors/sensor_modules.h"
#include "services/audit/fda_event_logger.h"
#include "services/ftp/ftp_server.h"
#include "services/inetd/inet_server.h"
#include "services/sntp/sntp.h"
#include "services/soap/soap_server.h"
#include "vision/blob/blob_model.h"
#include "vision/calibration/image_calibration.h"
#include "vision/calibration/point_pair_calibration.h"
#include "vision/color/color_lists.h"
#include "vision/filters/subtract_filter.h"
#include "vision/spectral/spectral_calibration.h"
#include "vision/spectral/spectro_data.h"
#include "vision/tables/filter_tables.h"
#include "web/cgi/cgi_programs.h"
#include "web/web_server_module.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// ---- What the composition itself supplies ----

bool SerialNumber(int32_t* value) {
    return GetDeviceInfoValue(5, value) == 0;
}

int16_t StartedDriverId() {
    CCcdDriver* driver = GetCurrentCameraDriver();
    return driver ? driver->m_driverId : int16_t{-1};
}

// The font lists are loaded in their start-up step, after the flash store is up.
void GlobalFontsStep() {
    LoadGlobalFonts();
}

// Record 22: the text reader counts omni-font changes (its learning among them) as item 2 and
// fixed-font changes as item 3.
uint32_t LearnCounter(int item) {
    if (item == 2)
        return GlobalOmniFonts().GetChangeCount();
    if (item == 3)
        return GlobalFixedFonts().GetChangeCount();
    return 0;
}

int ImageSequenceGroup(TMState* session) {
    return session ? ImageSequenceCommand(*session) : 1;
}

// The global object store's colour data and spectrum lists; they live as long as the program.
CLinkListMgr<CColorData>& ColorDataList() {
    static CLinkListMgr<CColorData> list;
    return list;
}
CLinkListMgr<CSpectroData>& SpectrumList() {
    static CLinkListMgr<CSpectroData> list;
    return list;
}

void EtherNetIpOutputsChanged(uint64_t) {
    NotifyEtherNetIpOutputs();
}

// The calibration step settles whether the camera model calibrates at all and gives the
// transforms their solvers.
void CalibrationStep() {
    SetCalibrationAvailability();
    RegisterPointCalibrationSolver(PointCalibrationSolve);
    RegisterImageCalibrationSolver(ImageCalibrationSolve);
}

void TerminalsStep() {
    // The ports are final only once the command line was read, after composition.
    SetTerminalServicePorts(GetSystemTerminalPort(), GetDataLinkPort());
    InitTerminals();
}

void EtherNetIpAdapterStep() {
    int32_t vendor = GetMorvantisApp().GetProfile().GetInt("EtherNetIP", "VendorId", kEipDefaultVendorId);
    if (vendor > 0 && vendor <= 0xFFFF)
        SetEtherNetIpVendorId(static_cast<uint16_t>(vendor));
    InitEtherNetIp();
}

struct Tally {
    int set = 0;
    int unset = 0;
    std::string awaiting;
};

void Visit(const ProgramLink& link, void* context) {
    Tally& tally = *static_cast<Tally*>(context);
    if (link.isSet()) {
        ++tally.set;
    } else if (link.awaiting) {
        tally.awaiting += tally.awaiting.empty() ? "" : ", ";
        tally.awaiting += std::string(link.name) + " (" + link.awaiting + ")";
    } else {
        ++tally.unset;
        std::fprintf(stderr, "Start-up self-check: link %s is not set\n", link.name);
    }
}

// A module whose links the program does not fill shows here at every start, and the end-to-end
// tests fail on it.
void SelfCheck() {
    Tally tally;
    ForEachProgramLink(Visit, &tally);
    std::fprintf(stderr, "Start-up self-check: %d links set, %d not set\n", tally.set, tally.unset);
    if (!tally.awaiting.empty())
        std::fprintf(stderr, "Start-up self-check: waiting for modules not built yet: %s\n",
                     tally.awaiting.c_str());
}

void Compose() {
    // ---- 1. Command groups: the system terminal's letters, then the product sub-commands ----
    RegisterBuiltInTerminalCommandGroups();                        // 'A' 'G' 'T' 'g' 'p' 't'
    RegisterInspectionCommandGroups(RegisterTerminalCommandGroup); // 'Y' 'D' 'd'
    RegisterTerminalCommandGroup('P', ProductCommand);
    RegisterTerminalCommandGroup('S', SensorCommand);
    RegisterTerminalCommandGroup('I', ImageCommand);
    RegisterTerminalCommandGroup('B', BackgroundTerminalCommand);
    RegisterTerminalCommandGroup('L', ImageSequenceGroup);
    RegisterTerminalCommandGroup('R', RegisterMemoryCommand);
    RegisterTerminalCommandGroup('C', SerialPortCommand);
    RegisterTerminalCommandGroup('a', ByteOrderCommand);
    RegisterTerminalCommandGroup('E', EthernetTerminalCommand);
    RegisterTerminalCommandGroup('V', QntServerCommand);
    RegisterTerminalCommandGroup('v', QntClientCommand);
    RegisterTerminalCommandGroup('X', EnetIoCommand);      // 'T' 'M' reaches the Modbus master through 'T'
    RegisterTerminalCommandGroup('W', WebSettingsCommand); // 'W' 'F' goes to the FTP server's settings
    RegisterTerminalCommandGroup('F', AuditLoggerCommand);
    RegisterTerminalCommandGroup('f', FontConsoleCommand); // 'f' 'e' omni fonts, 'f' 'f' fixed fonts
    RegisterTerminalCommandGroup('Z', BackgroundScriptCommand);
    RegisterTerminalCommandGroup('J', ScriptConsoleCommand);
    RegisterProductSubCommand('g', RegisterListManagerCommand);
    RegisterProductSubCommand('Y', ProductSensorSetsCommand);
    // 'P' 'd' and 'P' 'Z' come with the result strings' links (section 5).

    // ---- 2. Session clean-ups: what a terminal session leaves behind when it ends ----
    RegisterTerminalSessionCleanup(EndImageCommandSession);
    RegisterTerminalSessionCleanup(ReleaseSessionProduct);
    RegisterTerminalSessionCleanup(EndConsoleSession);

    // ---- 3. Drivers and device types ----
    // Terminal drivers: the system driver goes first, the others follow in this order.
    RegisterTerminalDriver(0, "System Driver", SystemTerminalDriver, true);
    RegisterTerminalDriver(DATA_LINK_DRIVER_ID, "Data Link Driver", DataLinkDriver);
    RegisterTerminalDriver(MODBUS_ASCII_DRIVER_ID, "ModBus Driver", ModbusAsciiDriver);
    RegisterTerminalDriver(MODBUS_RTU_DRIVER_ID, "ModBus RTU Driver", ModbusRtuDriver);
    RegisterTerminalDriver(MOTOMAN_DRIVER_ID, "MotoMan Driver", MotoManDriver);
    RegisterTerminalDriver(FANUC_DRIVER_ID, "Fanuc Driver", FanucDriver);
    RegisterTerminalDriver(BRACKWELL_DRIVER_ID, "Brackwell Arms Driver", BrackwellDriver);
    RegisterTerminalDriver(ABB_DRIVER_ID, "ABB Serial Driver", AbbDriver);
    // Camera drivers of the emulated board, probed in table order at start-up.
    RegisterEmulatedCcdDrivers();
    // Ethernet I/O bus coupler types, probed by the coupler manager.
    RegisterEnetIoDevices();

    // ---- 4. TCP/UDP services ----
    // The terminals' TCP services (system terminal, data link) listen through this registry; the
    // other servers (Modbus, QNT, EtherNet/IP, Ethernet terminals) open their sockets in their
    // start-up steps (section 6).
    InstallInetServiceRegistry();

    // ---- 5. Links and hooks between the layers ----
    // The system commands' links into the host.
    SystemCommandLinks system = GetSystemCommandLinks();
    system.closeApplication = CloseApplicationWindows;
    system.getSerialNumber = SerialNumber;
    system.getHardwareRevision = GetHardwareRevision;
    system.getStartedDriverId = StartedDriverId;
    system.isEtherNetIpEnabled = IsEtherNetIpEnabled;
    system.setEtherNetIpEnabled = SetEtherNetIpEnabled;
    SetSystemCommandLinks(system);
    // EtherNet/IP: the sync controller's enable query, the digital outputs' notification, the
    // adapter's data areas behind register lists.
    SyncLinks sync = GetSyncLinks();
    sync.isEtherNetIpEnabled = IsEtherNetIpEnabled;
    SetSyncLinks(sync);
    DigitalIoLinks io = GetDigitalIoLinks();
    io.outputsChanged = EtherNetIpOutputsChanged;
    SetDigitalIoLinks(io);
    InstallEtherNetIpAreaWriters();
    // Products: their file format and this layer's sections in it; register memory, register
    // lists and the Modbus slave on the inspection layer; result strings and tables.
    InstallProductFileHooks();
    InstallProductFileSections();
    InstallRegisterLinks();
    InstallResultStringLinks();
    // Images: the background terminal's held image and sequence loader, the digitizer as the place
    // a finished download goes, the spectral calibration's commands behind 'I'.
    SetHeldImageHooks({AcquireSessionBackgroundImage, ReleaseSessionBackgroundImage});
    SetSequenceImageLoader(LoadFlashImageFile);
    SetMemoryImageSetter(SetDigitizerImageFromSlot);
    SetSpectralCommandHooks({SpectralPointsCommand, SpectralGainsCommand});
    // The vision engines: blob and colour model sets, the global objects' colour data and spectrum
    // lists, the field-of-view balance's background subtraction and spectral gains, the spectral
    // calibration for acquisition.
    RegisterBlobModelFactory();
    RegisterColorModelFactory();
    SetGlobalObjectLists(&ColorDataList(), &SpectrumList());
    RegisterFOVBackgroundSubtractor(SubtractFovBackground);
    RegisterFOVSpectralGainReader(SpectralColumnGain);
    GetMutableAcquisitionHooks().loadSpectralCalibration = LoadSpectralCalibration;
    GetMutableAcquisitionHooks().setSpectralPixelCount = ResizeSpectralCalibration;
    // Network services: 'W' 'F' reaches the FTP server's switch; the time module's SNTP client;
    // the login code's audit-event logger.
    SetFtpSettingsCommand(FtpSettingsCommand);
    // The SOAP service on port 8080 starts with the web server's first start and runs from then on.
    SetWebServerStartedHook(StartSoapServerOnce);
    RegisterSNTPClient();
    RegisterAuditEventSink();
    // The script machine's native class library, walked from its one table.
    RegisterScriptNatives();
    // Tools by name in a script: the static-field read of a tool and its results by name.
    InstallSensorFieldAccess();
    // The background terminal's learn counters (record 22) read the font lists' change counts.
    SetLearnCounterReader(LearnCounter);
    // Record 12: the background scripts' states.
    SetBackgroundScriptStatusWriter(WriteBackgroundScriptStatus);
    // The SOAP service's script operations run and steer the background scripts.
    InstallSoapScriptLinks();

    // ---- 6. Start-up steps, in the order the sequence runs them ----
    // (VersionInfo, FlashStore, AccessList, GlobalObjects and TimeModule are the sequence's own;
    // the board sets VersionInfo when it boots.)
    SetInspectionCycleStartupSteps(); // InputFlags, DigitalIo, InspectionThread, ProductSelection,
                                      // SyncController, OutputFlags, InspectionBlock
    InstallCameraStartup();           // Digitizer (and the model's memory bounds)
    SetStartupStep(StartupStep::SerialPorts, InitSerialPorts);
    SetStartupStep(StartupStep::FilterTables, InitFilterTables);
    SetAcquisitionStartupSteps(); // AcquisitionController, CameraDriverTable, ImageManager, Camera
    SetProductStartupSteps();     // SensorModules, Products
    SetStartupStep(StartupStep::CalibrationAvailability, CalibrationStep);
    SetStartupStep(StartupStep::TransformList, [] { GetTransformList().Load(); });
    SetStartupStep(StartupStep::GlobalFonts, GlobalFontsStep);
    SetStartupStep(StartupStep::ModbusMaps, InitModbusMaps);
    SetStartupStep(StartupStep::Terminals, TerminalsStep);
    SetStartupStep(StartupStep::EthernetIo, InitEthernetIo);
    SetStartupStep(StartupStep::EthernetTerminals, InitEthernetTerminals);
    SetStartupStep(StartupStep::ModbusMaster, InitModbusMaster);
    SetStartupStep(StartupStep::ModbusSlave, [] { InitModbusSlave(); });
    SetStartupStep(StartupStep::QntServer, InitQntServer);
    SetStartupStep(StartupStep::EtherNetIpFlagSource, InitEtherNetIpFlagSource);
    SetStartupStep(StartupStep::EtherNetIp, EtherNetIpAdapterStep);
    SetStartupStep(StartupStep::QntClient, InitQntClient);
    SetStartupStep(StartupStep::AuditLogger, InitAuditLoggerStep);
    SetStartupStep(StartupStep::RegisterLists, [] { InitRegisterLists(); });
    // The CGI programs, the POST runner and the register control, before the server fills its VFS.
    RegisterWebCgiPrograms();
    SetStartupStep(StartupStep::WebServer, InitWebServerStep);
    SetStartupStep(StartupStep::BackgroundScripts, [] { InitBackgroundScripts(); });
    SetStartupStep(StartupStep::FtpServer, InitFtpServerStep);

    // ---- 7. Sensor modules (tool types) ----
    // In the registry's order of registration. Each goes to the head of the registry, so
    // GetSensorModuleAt(0) is the last one here. Types not built yet keep their place in the list
    // as comments; a new tool type adds its call at its place.
    RegisterBarcodeSensorModules();        // 11 "One-D Barcode"
    RegisterDatumSensorModule();           // 62 "Datum"
    RegisterMathSensorModule();            // 5 "Math"
    RegisterStatisticsSensorModule();      // 65 "Statistics"
    RegisterOCRSensorModule();             // 13 "OCR"
    RegisterScriptSensorModule();          // 9 "Script"
    RegisterEdgeLineFindSensorModule();    // 43 "Edge Line Find"
    RegisterEdgeLineCaliperSensorModule(); // 64 "Edge Line Caliper"
    RegisterFiducialSensorModule();        // 45 "Fiducial"
    RegisterPositionAreaSensorModule();    // 42 "2D Position"
    RegisterCountingAreaSensorModule();    // 51 "2D Counting"
    RegisterPositionLineSensorModule();    // 40 "Position Line"
    RegisterCaliperLineSensorModule();     // 63 "Caliper Line"
    RegisterReader2DSensorModule();        // 41 "2D Reader"
    RegisterCountingLineSensorModule();    // 50 "Counting Line"
    RegisterColorMonitoringSensorModule(); // 21 "Color Monitoring"
    RegisterDefectDetectSensorModule();    // 20 "Defect Detection"
    RegisterFlexFlawDetectionSensorModule(); // 26 "Flexible Flaw Detection"
    RegisterFilterSensorModule();    // 22 "Filter"
    RegisterColorToolSensorModule(); // 17 "Color Tool"
    RegisterSpectroSensorModule();   // 19 "Spectrograph"
    RegisterLabelCheckerSensorModule(); // 72 "Label Inspection"
    RegisterColorIdentificationSensorModule(); // 82 "Color Identification"
    RegisterBlobIdentificationSensorModule();  // 81 "Blob Identification"
    RegisterBeadSensorModule();                // 71 "Bead Inspection"
    RegisterReplicationSensorModule();   // 83 "Replication"
    RegisterReaderLineFitSensorModule(); // 46 "Edge qLine Find"

    // ---- 8. The start-up self-check: every declared link filled once start-up ran ----
    SetStartupSelfCheck(SelfCheck);
}

} // namespace

void ComposeProgram() {
    static std::once_flag once;
    std::call_once(once, Compose);
}
