// The owned record lists of result strings and result tables: saving, loading and finding
// their records alike.
#pragma once

#include <list>
#include <memory>
#include <new>

template <typename Record> using RecordList = std::list<std::unique_ptr<Record>>;

// Saves each record in turn; the first failing answer ends it.
template <typename Record, typename Stream> int SaveRecords(const RecordList<Record>& records, Stream& out) {
    for (const auto& r : records) {
        if (const int answer = r->Save(out); answer != 0)
            return answer;
    }
    return 0;
}

// Appends count records read in turn; a failing record ends it with its answer, the records
// before it kept; -2 out of memory.
template <typename Record, typename Stream>
int LoadRecords(Stream& in, unsigned count, RecordList<Record>& records) {
    for (unsigned i = 0; i < count; ++i) {
        std::unique_ptr<Record> r(new (std::nothrow) Record);
        if (!r)
            return -2;
        if (const int answer = r->Load(in); answer != 0)
            return answer;
        records.push_back(std::move(r));
    }
    return 0;
}

// The first record with the id, or null.
template <typename Record, typename Id> Record* FindRecord(const RecordList<Record>& records, Id id) {
    for (const auto& r : records)
        if (r->id == id)
            return r.get();
    return nullptr;
}
