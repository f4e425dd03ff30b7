// Puts the EtherNet/IP glue in its places: the input-flag source and the
// adapter in the start-up sequence, the enable flag behind 'Y' 'e' and the
// system value, and the output notification behind the digital I/O.
// Registered during static initialisation: the program links every layer whole.
#include "comms/eip/ethernet_ip.h"
#include "host/morvantis_app.h"
#include "inspection/dio/digital_io.h"
#include "inspection/startup/startup_thread.h"
#include "inspection/sync/sync_controller.h"
#include "inspection/system/system_command.h"

namespace {

void FlagSourceStep() {
    InitEtherNetIpFlagSource();
}

void AdapterStep() {
    int32_t vendor = GetMorvantisApp().GetProfile().GetInt("EtherNetIP", "VendorId", kEipDefaultVendorId);
    if (vendor > 0 && vendor <= 0xFFFF)
        SetEtherNetIpVendorId(static_cast<uint16_t>(vendor));
    InitEtherNetIp();
}

void OutputsChanged(uint64_t) {
    NotifyEtherNetIpOutputs();
}

struct EtherNetIpStartup {
    EtherNetIpStartup() {
        SetStartupStep(StartupStep::EtherNetIpFlagSource, FlagSourceStep);
        SetStartupStep(StartupStep::EtherNetIp, AdapterStep);

        SystemCommandLinks system = GetSystemCommandLinks();
        system.isEtherNetIpEnabled = IsEtherNetIpEnabled;
        system.setEtherNetIpEnabled = SetEtherNetIpEnabled;
        SetSystemCommandLinks(system);

        SyncLinks sync = GetSyncLinks();
        sync.isEtherNetIpEnabled = IsEtherNetIpEnabled;
        SetSyncLinks(sync);

        DigitalIoLinks io = GetDigitalIoLinks();
        io.outputsChanged = OutputsChanged;
        SetDigitalIoLinks(io);
    }
};
EtherNetIpStartup g_etherNetIpStartup;

} // namespace
