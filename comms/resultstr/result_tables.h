// Result tables: grids of format expressions per product, formatted when a
// background terminal renders an inspected image and sent as record 11.
#pragma once

#include "comms/resultstr/result_strings.h"
#include "foundation/base/zor_string.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class CImage;
class CMsgStream;
class CPort;
class CProduct;
class CZorIStream;
class CZorOStream;
struct TMState;

enum : uint16_t {
    TRELL_TAG_MANAGER = 9010,
    TRELL_TAG_ID = 9011,
    TRELL_TAG_SIZE = 9012,
    TRELL_TAG_CELL = 9013,
    TRELL_TAG_NAME = 9014,
    TRELL_TAG_LINK = 9015,
};

class CTrellNodeTable {
public:
    // More cells than this are refused as out of memory: a stored size alone must not be
    // able to demand gigabytes.
    static constexpr uint32_t kMaxCells = 65536;

    virtual ~CTrellNodeTable() = default;
    int Save(CZorOStream& out) const;
    // The answer of the last cell: 0, or -3 when its expression failed to read; -2 for a size
    // beyond kMaxCells or the budget. Cells are created as their data arrives, so a stored size
    // alone claims no memory.
    int Load(CZorIStream& in, uint32_t cellBudget = kMaxCells);
    // What a table of this size costs against a manager's budget (a row counts as a cell).
    static uint32_t Cost(uint16_t rows, uint16_t columns) { return uint32_t(rows) * (columns ? columns : 1); }
    // Keeps existing cells; new cells are empty expressions. 0, or -2 beyond kMaxCells.
    int Resize(uint16_t rows, uint16_t columns);
    // Cells joined by TAB, rows ended by LF; sensor values from the second result buffer.
    int Format(CProduct* product, CImage* image);

    int16_t id = -1;
    CZORString name;
    CZORString text;
    int16_t linkId = 0;
    uint16_t columns = 0;
    uint16_t rows = 0;
    std::vector<std::vector<CStrExpression>> cells;
};

class CTrellNodeManager {
public:
    // Cells of all tables together; more are refused as out of memory, whether they come from
    // a product file, an upload or a resize.
    static constexpr uint32_t kMaxTotalCells = 65536;

    virtual ~CTrellNodeManager() = default;
    int Save(CZorOStream& out);
    // Replaces the tables; a failing table ends it with its answer; -2 out of memory, and then
    // the tables stay as they were.
    int Load(CZorIStream& in);
    // Cost of every table, except the one given.
    uint32_t TotalCost(const CTrellNodeTable* except = nullptr);
    int FormatAll(CProduct* product, CImage* image);
    // Record 11 of every table to a background-terminal client; only for kind 4.
    int SendAll(int32_t imageId, int kind, CMsgStream* stream, CPort* port);
    CTrellNodeTable* Find(int16_t id);
    int16_t NewTableId();

    // Guards the tables between the background terminal's rendering and command sessions.
    std::recursive_mutex mutex;
    std::list<std::unique_ptr<CTrellNodeTable>> tables;
};

// Largest upload 'W' collects before it gives up.
constexpr size_t kMaxTableUploadBytes = 16u << 20;

// Product command 'Z': the request continues after the letter. The status byte.
int TrellNodeManagerCommand(TMState* session);
// One manager's sub-command (table id, letter, arguments); the answer before mapping.
int TrellNodeCommand(TMState* session, CTrellNodeManager& manager, CProduct* product);
