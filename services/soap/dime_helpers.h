// DIME attachments of the SOAP service: the helpers that the runtime reads an outgoing attachment
// from (a product file, an inspected image) and writes an incoming one to (a product file). Each
// helper made during a request sits on the connection's helper list until the request ends.
#pragma once

#include "foundation/filestream/file_stream.h"
#include "foundation/stream/piece_table_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct soap;
class CWsInspectionResults;

constexpr const char* DIME_FLASH_FILE_PREFIX = "cid:flash_file";
// Product handles are 15-bit numbers (the product file keeps them as a positive int16).
constexpr unsigned long kMaxProductFileNumber = 0x7FFF;

class CDimeIoHelper {
public:
    virtual ~CDimeIoHelper() = default;
    virtual CDimeIoHelper* ReadOpen(soap* context, const char* id, const char* type, const char* options);
    virtual size_t Read(soap* context, char* buffer, size_t size);
    virtual void ReadClose(soap* context);
    virtual CDimeIoHelper* WriteOpen(soap* context, const char* id, const char* type, const char* options);
    virtual void WriteClose(soap* context);
    virtual int Write(soap* context, const char* bytes, size_t size);

    CDimeIoHelper* m_next = nullptr;
};

class CDimeFileHelper : public CDimeIoHelper {
public:
    CDimeIoHelper* ReadOpen(soap* context, const char* id, const char* type, const char* options) override;
    size_t Read(soap* context, char* buffer, size_t size) override;
    void ReadClose(soap* context) override;
    CDimeIoHelper* WriteOpen(soap* context, const char* id, const char* type, const char* options) override;
    void WriteClose(soap* context) override;
    int Write(soap* context, const char* bytes, size_t size) override;

private:
    std::unique_ptr<CZorOFStream> m_out;
    std::unique_ptr<CZorIFStream> m_in;
    int m_mode = 0; // 0 closed, 1 reading, 2 writing
};

class CDimeImage : public CDimeIoHelper {
public:
    // Owns the results object from here on; it gives back its image slot use and transfer buffer.
    explicit CDimeImage(CWsInspectionResults* results);
    ~CDimeImage() override;
    CDimeIoHelper* ReadOpen(soap* context, const char* id, const char* type, const char* options) override;
    size_t Read(soap* context, char* buffer, size_t size) override;
    void ReadClose(soap* context) override;

private:
    CWsInspectionResults* m_results;
    CPieceTableStream m_stream;
};

// The product file number of an attachment id: "cid:flash_file" (any case) followed by exactly
// "/product/p_<digits>.prd". False for any other id or a number beyond kMaxProductFileNumber.
bool ParseProductFileId(const char* id, unsigned* number);

// The helper list of a context (held in its user-data pointer).
void LinkDimeHelper(soap* context, CDimeIoHelper* helper);
void DeleteDimeHelpers(soap* context);
// The six attachment hooks.
void InstallDimeHooks(soap* context);
