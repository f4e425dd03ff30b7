/*
 * Keeps a product's result tables, which are grids of format expressions, turns them into text and
 * lets a client edit or transfer them with product command 'Z'. FormatAll expands the cells of
 * each table into its text member, and SendAll later sends that stored text, so formatting has to
 * come first for a message to be current. The list is guarded by the manager's recursive mutex,
 * which lets a method holding it call Find or TotalCost. Cell counts are bounded per table and
 * across the list. Whole-list uploads are parsed into a separate manager and swapped in only when
 * complete.
 */
#include "comms/resultstr/result_tables.h"

#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/product_sub_command.h"
#include "comms/resultstr/record_list.h"

#include <string>
#include "comms/resultstr/result_format.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/raw_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

// Each limit covers one step, not a whole transfer: one chunk or acknowledgement sent, one wait
// for the client's next upload message, one table's message in SendAll.
constexpr int kChunkTimeoutMs = 1000;
constexpr int kUploadReceiveMs = 5000;
constexpr int kRecordTimeoutMs = 2000;

// A binary stream into a growing block, for the download.
class CGrowingOutStream : public CZorOStream {
public:
    CGrowingOutStream() : CZorOStream(ModeBinary) {}
    // Appends without a size limit, so Download can take the complete image under the list's lock
    // and do the slow sending afterwards.
    int Write(const void* data, int n) override {
        if (n < 0)
            return ErrBadArgument;
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + n);
        return 0;
    }
    std::vector<uint8_t> bytes;
};

} // namespace

// ---- one table ----

int CTrellNodeTable::Save(CZorOStream& out) const {
    // The field order is the real format: Load reads the tags but never compares them, so a field
    // moved or added here must be moved or added there too.
    out.WriteUShort(TRELL_TAG_ID);
    out.WriteShort(id);
    out.WriteUShort(TRELL_TAG_NAME);
    out.WriteString(QuoteString(name));
    out.WriteUShort(TRELL_TAG_LINK);
    out.WriteShort(linkId);
    out.WriteUShort(TRELL_TAG_SIZE);
    out.WriteUShort(rows);
    out.WriteUShort(columns);
    // Cells go out row by row. Load skips the written row and column numbers and places each cell
    // by its position in the stream, so this loop order must stay.
    for (uint16_t r = 0; r < rows; ++r) {
        for (uint16_t c = 0; c < columns; ++c) {
            out.WriteUShort(TRELL_TAG_CELL);
            out.WriteUShort(r);
            out.WriteUShort(c);
            cells[r][c].Save(out);
        }
    }
    return out.HasFailed() ? -3 : 0;
}

// Returns 0, -3 for a short or failing stream, or -2 when the table is too large. id, name and
// linkId are overwritten before the checks, so after a failure the object is only fit to be
// discarded, as the manager's Load does.
int CTrellNodeTable::Load(CZorIStream& in, uint32_t cellBudget) {
    // Every read is checked: a stream that runs dry answers its reads with an error and may set no
    // state at all, and a short record must never load as zeros.
    uint16_t tag = 0;
    uint16_t r = 0;
    uint16_t c = 0;
    int failed = in.ReadUShort(&tag);
    failed |= in.ReadShort(&id);
    failed |= in.ReadUShort(&tag);
    name = ReadQuotedString(in, -1);
    failed |= in.ReadUShort(&tag);
    failed |= in.ReadShort(&linkId);
    failed |= in.ReadUShort(&tag);
    failed |= in.ReadUShort(&r);
    failed |= in.ReadUShort(&c);
    if (failed != 0 || in.HasFailed() || in.AtEnd())
        return -3;
    // The cast makes the product unsigned 32-bit: 65535 x 65535 is 4294836225, which fits there
    // but would overflow the int that two uint16_t values promote to. The check comes before any
    // cell is allocated.
    if (uint32_t(r) * c > kMaxCells || Cost(r, c) > cellBudget)
        return -2;
    // Grows cell by cell; a cell fails only when the stream has run dry, which fails every cell
    // after it, so the first failure ends the table.
    std::vector<std::vector<CStrExpression>> grid;
    for (uint16_t row = 0; row < r; ++row) {
        grid.emplace_back();
        for (uint16_t col = 0; col < c; ++col) {
            uint16_t ignored = 0;
            // Skips three 16-bit values before each expression: the cell tag, the row and the
            // column.
            for (int i = 0; i < 3; ++i)
                if (in.ReadUShort(&ignored) != 0)
                    return -3;
            CStrExpression cell;
            if (!cell.Load(in))
                return -3;
            grid.back().push_back(std::move(cell));
        }
    }
    // The grid and its dimensions change together, and only after the last cell was read, because
    // Format and Save index cells by rows and columns.
    cells = std::move(grid);
    rows = r;
    columns = c;
    return 0;
}

// Keeps the cells that lie inside both sizes, default-constructs new ones and drops the rest. An
// oversized request gives -2 and changes nothing.
int CTrellNodeTable::Resize(uint16_t newRows, uint16_t newColumns) {
    if (uint32_t(newRows) * newColumns > kMaxCells)
        return -2;
    if (newRows != rows) {
        cells.resize(newRows);
        // Added rows start as empty vectors. From 2x3 to 4x3, rows 2 and 3 get their three cells
        // here; from 2x3 to 4x5, the column step below widens all four rows instead.
        if (newColumns == columns) {
            for (uint16_t r = rows; r < newRows; ++r)
                cells[r].resize(newColumns);
        }
        rows = newRows;
    }
    if (newColumns != columns) {
        for (auto& row : cells)
            row.resize(newColumns);
        columns = newColumns;
    }
    return 0;
}

// Tabs separate the cells and each row ends in a newline, so a 2x2 table gives "a\tb\nc\td\n". A
// table without rows gives an empty text.
int CTrellNodeTable::Format(CProduct* product, CImage* image) {
    // Collected apart and assigned once: appending cell by cell to the text would copy it
    // whole at every step, quadratic in a large table.
    std::string all;
    CZORString cell;
    for (uint16_t r = 0; r < rows; ++r) {
        for (uint16_t c = 0; c < columns; ++c) {
            if (c > 0)
                all += '\t';
            const CStrExpression& e = cells[r][c];
            // FormatResultString appends to its output, so without this each cell would repeat the
            // ones before it.
            cell.Empty();
            FormatResultString(e.format, cell, product, image, e.zeroPad, e.errorMode, 4, 0, 0);
            all.append(cell, static_cast<size_t>(cell.GetLength()));
        }
        all += '\n';
    }
    text.Empty();
    text.Append(all.c_str(), static_cast<int>(all.size()));
    return 0;
}

// ---- the manager ----

int CTrellNodeManager::Save(CZorOStream& out) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    out.WriteUShort(TRELL_TAG_MANAGER);
    out.WriteUShort(static_cast<uint16_t>(tables.size()));
    return SaveRecords(tables, out);
}

int CTrellNodeManager::Load(CZorIStream& in) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    uint16_t tag = 0;
    uint16_t count = 0;
    if (in.ReadUShort(&tag) != 0 || in.ReadUShort(&count) != 0 || in.HasFailed() || in.AtEnd())
        return -3;
    // Loaded aside: a record that fails anywhere leaves the tables as they were.
    RecordList<CTrellNodeTable> loaded;
    uint32_t budget = kMaxTotalCells;
    int answer = 0;
    for (unsigned i = 0; i < count && answer == 0; ++i) {
        std::unique_ptr<CTrellNodeTable> t(new (std::nothrow) CTrellNodeTable);
        if (!t)
            return -2;
        answer = t->Load(in, budget);
        if (answer == -2)
            return -2;
        if (answer != 0)
            return answer;
        // Cannot wrap below zero, since the table's Load has just refused a cost above the
        // remaining budget.
        budget -= CTrellNodeTable::Cost(t->rows, t->columns);
        loaded.push_back(std::move(t));
    }
    tables = std::move(loaded);
    return 0;
}

// The sum leaves out the table given as except, so a resize can be judged by its new size without
// counting its old one; null counts them all.
uint32_t CTrellNodeManager::TotalCost(const CTrellNodeTable* except) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    uint32_t total = 0;
    for (const auto& t : tables)
        if (t.get() != except)
            total += CTrellNodeTable::Cost(t->rows, t->columns);
    return total;
}

int CTrellNodeManager::FormatAll(CProduct* product, CImage* image) {
    // Formatting reads results under the global lock; taken first, as the lock order asks.
    CGlobalLockGuard global;
    std::lock_guard<std::recursive_mutex> g(mutex);
    for (const auto& t : tables) {
        if (const int r = t->Format(product, image); r != 0)
            return r;
    }
    return 0;
}

// Sends one message per table, reusing the same stream, and stops at the first failed send.
// Another kind or a null stream counts as success with nothing sent.
int CTrellNodeManager::SendAll(int32_t imageId, int kind, CMsgStream* stream, CPort* port) {
    if (kind != 4 || !stream)
        return 0;
    std::lock_guard<std::recursive_mutex> g(mutex);
    for (const auto& t : tables) {
        MsgStreamReset(stream);
        StreamWriteUChar(stream, 48);
        StreamWriteUChar(stream, 11);
        StreamWriteInt(stream, imageId);
        StreamWriteShort(stream, t->linkId);
        for (int i = 0; i < 3; ++i)
            StreamWriteShort(stream, 0);
        StreamWriteString(stream, t->text);
        if (const int r = MsgStreamSendAsync(stream, port, kRecordTimeoutMs); r != 0)
            return r;
    }
    return 0;
}

// The pointer belongs to the list, so a caller must hold the mutex for as long as it uses the
// result; the lock taken here ends on return.
CTrellNodeTable* CTrellNodeManager::Find(int16_t id) {
    std::lock_guard<std::recursive_mutex> g(mutex);
    return FindRecord(tables, id);
}

// Tries the counter's current value first and advances only while that id is taken: with 0 in use
// and the counter at 0, the answer is 1. The id is not reserved, so the caller must hold the lock
// until its table is in the list.
int16_t CTrellNodeManager::NewTableId() {
    // Shared by every product's list; atomic rather than under the global lock, which must not be
    // taken while the list's lock is held.
    static std::atomic<uint16_t> counter{0};
    std::lock_guard<std::recursive_mutex> g(mutex);
    uint16_t id = counter.load();
    for (int i = 0; i < 0x10000 && Find(static_cast<int16_t>(id)); ++i)
        id = static_cast<uint16_t>(counter.fetch_add(1) + 1);
    return static_cast<int16_t>(id);
}

// ---- product command 'Z' ----

namespace {

int Download(TMState* session, CTrellNodeManager& m) {
    CGrowingOutStream image;
    m.Save(image);
    size_t sent = 0;
    while (sent < image.bytes.size()) {
        MsgStreamReset(session->reply);
        // A negative free space would become a huge size_t in the next line; as zero it ends the
        // loop, and the download answers -3.
        const int room = std::max(0, session->reply->FreeSpace());
        // With 1000 bytes free per reply, an image of 2500 bytes goes out as 1000, 1000 and 500.
        const size_t n = std::min(image.bytes.size() - sent, size_t(room));
        if (n == 0)
            break;
        session->reply->Write(image.bytes.data() + sent, static_cast<int>(n));
        if (SendResultReply(session, kChunkTimeoutMs) != 0)
            break;
        sent += n;
    }
    return sent < image.bytes.size() ? -3 : 0;
}

// Collects chunks until a control byte ends the transfer: 0 brings data and is acknowledged, 1
// loads and installs what was collected, 2 drops it with success, and other values fail.
int Upload(TMState* session, CTrellNodeManager& m) {
    std::vector<uint8_t> collected;
    CMsgStream* in = session->request;
    for (;;) {
        const unsigned char control = StreamReadUChar(in);
        if (RequestCut(session))
            return -3;
        switch (control) {
        case 0: {
            // Every request ends in CR; it closes the frame and is not part of the data.
            int n = in->Available();
            if (n > 0 && in->Length() > 0 && in->Message()[in->Length() - 1] == '\r')
                --n;
            // The sign is tested first, because a negative n converted to size_t would spoil the
            // sum.
            if (n < 0 || collected.size() + size_t(n) > kMaxTableUploadBytes)
                return -3;
            const size_t at = collected.size();
            collected.resize(at + size_t(n));
            if (n > 0 && StreamRead(in, collected.data() + at, n) != 0)
                return -3;
            MsgStreamReset(session->reply);
            StreamPutByte(session->reply, 0);
            MsgStreamSendStatus(session->reply, ReplyPeer(session), kChunkTimeoutMs);
            MsgStreamReset(in);
            if (MsgStreamReceive(in, session->port, kUploadReceiveMs) != 0)
                return -3;
            // Drops the first byte of the follow-up message, so that the read at the top of the
            // loop gets the control byte.
            StreamReadByte(in);
            break;
        }
        case 1: {
            // Loaded aside, so that a broken upload leaves the product's tables as they were.
            CZorRawInStream stored(collected.data(), static_cast<int>(collected.size()));
            CTrellNodeManager uploaded;
            if (const int r = uploaded.Load(stored); r != 0)
                return r;
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            // The previous tables move into the local manager, which is destroyed after the guard,
            // so they are freed once the list is unlocked.
            m.tables.swap(uploaded.tables);
            return 0;
        }
        case 2:
            return 0;
        default:
            return -3;
        }
    }
}

} // namespace

// Letters that reply or transfer data come first and take the lock for themselves. The remaining
// edits share one lock and one lookup below, so they work on an existing table that cannot vanish
// meanwhile.
int TrellNodeCommand(TMState* session, CTrellNodeManager& m, CProduct*) {
    CMsgStream* in = session->request;
    uint16_t rawId = 0;
    int letter = 0;
    if (const int r = ReadSubCommandHead(session, rawId, letter); r != 0)
        return r;
    const int16_t id = static_cast<int16_t>(rawId);
    // Replies and chunks go out after the list's lock is released: a transfer may wait for a slow
    // client, and nothing that may take the global lock runs under a module lock
    // (foundation/os/LOCK_ORDER.md).
    switch (letter) {
    case 'A': {
        std::unique_ptr<CTrellNodeTable> t(new (std::nothrow) CTrellNodeTable);
        if (!t)
            return -2;
        int16_t newId = 0;
        {
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            // The requested id is granted when free, otherwise a new one is chosen, so the client
            // must use the id in the reply. Search and insertion share one lock, so two sessions
            // cannot get the same id.
            t->id = newId = m.Find(id) ? m.NewTableId() : id;
            t->linkId = t->id;
            m.tables.push_back(std::move(t));
        }
        MsgStreamReset(session->reply);
        StreamWriteUShort(session->reply, TRELL_TAG_ID);
        StreamWriteUShort(session->reply, static_cast<uint16_t>(newId));
        return SendResultReply(session) == 0 ? 0 : -3;
    }
    case 'Q':
        return Download(session, m);
    case 'T':
        return 0;
    case 'W':
        return Upload(session, m);
    case 'q': {
        {
            std::lock_guard<std::recursive_mutex> g(m.mutex);
            CTrellNodeTable* t = m.Find(id);
            if (!t)
                return -1;
            MsgStreamReset(session->reply);
            t->Save(*session->reply);
        }
        return SendResultReply(session) == 0 ? 0 : -3;
    }
    default:
        break;
    }
    std::lock_guard<std::recursive_mutex> g(m.mutex);
    CTrellNodeTable* t = m.Find(id);
    if (!t)
        return -1;
    switch (letter) {
    case 'I': {
        const int16_t value = static_cast<int16_t>(StreamReadUShort(in));
        if (RequestCut(session))
            return -3;
        if (value != t->id) {
            if (m.Find(value))
                return -1;
            // Only linkId changes, the number SendAll puts in its messages; commands still find
            // the table by id.
            t->linkId = value;
        }
        return 0;
    }
    case 'N': {
        // Read into a local first, so that a request cut short leaves the old name in place.
        CZORString name = ReadQuotedString(*in, -1);
        if (RequestCut(session))
            return -3;
        t->name = name;
        return 0;
    }
    case 'R':
        // Compares addresses, not ids: Load does not reject duplicate ids, and only the table that
        // was found may go. t dangles afterwards.
        m.tables.remove_if([t](const std::unique_ptr<CTrellNodeTable>& p) { return p.get() == t; });
        return 0;
    case 'S': {
        const uint16_t rows = StreamReadUShort(in);
        const uint16_t columns = StreamReadUShort(in);
        if (RequestCut(session))
            return -3;
        if (m.TotalCost(t) + CTrellNodeTable::Cost(rows, columns) > CTrellNodeManager::kMaxTotalCells)
            return -2;
        return t->Resize(rows, columns);
    }
    case 's': {
        const uint16_t row = StreamReadUShort(in);
        const uint16_t column = StreamReadUShort(in);
        if (RequestCut(session))
            return -3;
        // Indexes count from zero, so a 2x3 table accepts rows 0 to 1 and columns 0 to 2.
        if (row >= t->rows || column >= t->columns)
            return -1;
        // Loaded into a local, so a broken expression leaves the cell as it was.
        CStrExpression e;
        if (!e.Load(*in))
            return -3;
        t->cells[row][column] = e;
        return 0;
    }
    default:
        return -1;
    }
}

int TrellNodeManagerCommand(TMState* session) {
    // Uses the same runner as command 'd', with the accessor for tables and the handler above.
    return RunProductSubCommand(session, GetProductResultTables, TrellNodeCommand);
}
