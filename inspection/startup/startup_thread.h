// The firmware's start-up task: brings the modules up in their fixed order,
// raises the started flag and then watches the shutdown flag.
#pragma once

#include <cstdint>
#include <initializer_list>

// The start-up steps in the order they run. A module joins the sequence by
// setting its step; a step nobody set is skipped.
enum class StartupStep : int32_t {
    InputFlags,              // digital input flags
    ProductSemaphore,        // product-list semaphore
    VersionInfo,             // firmware version record
    FlashStore,              // flash store and its drives
    Digitizer,               // image-file digitizer
    AccessList,              // user accounts
    DigitalIo,               // digital I/O settings, lines and functions
    SerialPorts,             // serial ports
    FilterTables,            // filter lookup tables
    AcquisitionController,   // acquisition controller
    CameraDriverTable,       // camera driver table
    ImageManager,            // image manager
    SensorModules,           // sensor types of the camera model
    CalibrationAvailability, // calibration availability
    TransformList,           // calibration transform list
    GlobalFonts,             // font lists
    GlobalObjects,           // global data objects
    Products,                // products and the power-on product
    InspectionThread,        // inspection thread
    ProductSelection,        // product-selection thread
    ModbusMaps,              // Modbus register image
    Terminals,               // terminals and TCP terminal services
    EthernetIo,              // Ethernet I/O couplers
    EthernetTerminals,       // Ethernet terminals
    ModbusMaster,            // Modbus master
    ModbusSlave,             // Modbus slave
    QntServer,               // QNT server
    EtherNetIpFlagSource,    // EtherNet/IP input-flag source
    EtherNetIp,              // EtherNet/IP adapter
    QntClient,               // QNT gateway client
    TimeModule,              // time module
    AuditLogger,             // audit-event logger
    RegisterLists,           // register lists
    WebServer,               // web server
    Camera,                  // first present camera driver
    SyncController,          // sync controller
    BackgroundScripts,       // background scripts
    OutputFlags,             // digital output flags
    FtpServer,               // FTP server
    ClockCorrection,         // clock-rate correction off
    InspectionBlock,         // release of the start-up block: triggers accepted
    Count
};

using StartupStepFunction = void (*)();

// Sets the function of a step; call before the start-up task runs.
void SetStartupStep(StartupStep step, StartupStepFunction function);
// Sets the function run at the very end, after the shutdown wait, to close
// the program's windows.
void SetStartupCloseFunction(StartupStepFunction function);

// Sets the check run after the last step, before the started flag rises.
void SetStartupSelfCheck(StartupStepFunction function);

// Runs the functions of the given steps now, in the sequence's order, and nothing else: for the
// fuzz entries and tools that need what those steps bring up but none of the program's tasks.
void RunStartupSteps(std::initializer_list<StartupStep> steps);

// Body of the start-up task; returns after shutdown was requested and the
// close function ran.
void StartupThread();
// 1 once every step ran, else 0.
uint8_t GetSystemStartedFlag();
bool IsStartupThreadFinished();
