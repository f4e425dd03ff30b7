// "LZOR/MBTransfer;": a background script's Modbus TCP client, moving registers and coils between
// the camera's Modbus image and another device.
#pragma once

#include "comms/modbus/modbus_tcp_client.h"
#include "script/vm/jvm_object.h"

class CJVMRunTime;

class jMBtransfer : public jObject {
public:
    jMBtransfer() : jObject("LZOR/MBTransfer;") {}
    CModbusTcpClient m_client;
    bool m_connected = false;
};

// Tests point the client at a server on another port; 502 otherwise.
void SetScriptModbusPortForTest(uint16_t port);

int NativeMBTransferNew(CJVMRunTime* run);
int NativeMBTransferInit(CJVMRunTime* run);
int NativeMBTransferConnect(CJVMRunTime* run);
int NativeMBTransferClose(CJVMRunTime* run);
int NativeMBTransferWrite(CJVMRunTime* run);
int NativeMBTransferWriteRegister(CJVMRunTime* run);
int NativeMBTransferWriteCoil(CJVMRunTime* run);
int NativeMBTransferRead(CJVMRunTime* run);
int NativeMBTransferReadInputRegs(CJVMRunTime* run);
int NativeMBTransferReadCoils(CJVMRunTime* run);
int NativeMBTransferReadInputDiscretes(CJVMRunTime* run);
int NativeMBTransferReadStatus(CJVMRunTime* run);
