// "LZOR/File;", "LZOR/FileInputStream;", "LZOR/FileOutputStream;" and "LZOR/Flash;": scripts' reach
// into the flash file system. Every file these classes write is a compressed parameter file; a
// script reads back the decompressed bytes.
#pragma once

#include "foundation/base/zor_string.h"
#include "foundation/flash/flash_store.h"
#include "foundation/params/param_file_stream.h"
#include "script/vm/jvm_object.h"

class CJVMRunTime;

// The register backup, at the root whatever the current directory is.
constexpr const char* SCRIPT_REGISTER_BACKUP = "/SCRIPT_REGISTERS_BACKUP.bak";

class jFile : public jObject {
public:
    jFile() : jObject("LZOR/File;") {}
    CZORString m_path;
    FsFileInfo m_info{};
};

class jFileInputStream : public jObject {
public:
    jFileInputStream() : jObject("LZOR/FileInputStream;") {}
    CZORString m_path;
    CParamFileStream m_stream;
};

class jFileOutputStream : public jObject {
public:
    jFileOutputStream() : jObject("LZOR/FileOutputStream;") {}
    CZORString m_path;
    CParamFileStream m_stream;
};

class jFlash : public jObject {
public:
    jFlash() : jObject("LZOR/Flash;") {}
};

int NativeFileNew(CJVMRunTime* run);
int NativeFileInit(CJVMRunTime* run);
int NativeFileMkdir(CJVMRunTime* run);
int NativeFileIsDirectory(CJVMRunTime* run);
int NativeFileExists(CJVMRunTime* run);
int NativeFileIsFile(CJVMRunTime* run);
int NativeFileLength(CJVMRunTime* run);
int NativeFileCreateNewFile(CJVMRunTime* run);
int NativeFileDelete(CJVMRunTime* run);

int NativeFileInputStreamNew(CJVMRunTime* run);
int NativeFileInputStreamInitString(CJVMRunTime* run);
int NativeFileInputStreamInitFile(CJVMRunTime* run);
int NativeFileInputStreamRead(CJVMRunTime* run);
int NativeFileInputStreamRead2(CJVMRunTime* run);
int NativeFileInputStreamRead3(CJVMRunTime* run);
int NativeFileInputStreamSkip(CJVMRunTime* run);
int NativeFileInputStreamClose(CJVMRunTime* run);

int NativeFileOutputStreamNew(CJVMRunTime* run);
int NativeFileOutputStreamInitString(CJVMRunTime* run);
int NativeFileOutputStreamInitFile(CJVMRunTime* run);
int NativeFileOutputStreamWrite(CJVMRunTime* run);
int NativeFileOutputStreamWrite2(CJVMRunTime* run);
int NativeFileOutputStreamWrite3(CJVMRunTime* run);
int NativeFileOutputStreamClose(CJVMRunTime* run);

int NativeFlashNew(CJVMRunTime* run);
int NativeFlashInit(CJVMRunTime* run);
int NativeFlashSaveRegs(CJVMRunTime* run);
int NativeFlashRestoreRegs(CJVMRunTime* run);

// The backup itself: 0, or -11 for a refused range or a file that cannot be written or read.
int SaveScriptRegisters(int32_t first, int32_t last);
int RestoreScriptRegisters();
