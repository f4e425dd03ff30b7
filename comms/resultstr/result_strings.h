// Result strings: every product's list of format expressions with send conditions,
// formatted after each inspection into one latest result text that the Data Link
// sessions send on.
#pragma once

#include "foundation/base/zor_string.h"

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

class CImage;
class CProduct;
class CZorIStream;
class CZorOStream;
struct TMState;

// A format expression with its zero-pad flag and error mode; the cell of result
// tables too.
class CStrExpression {
public:
    static constexpr int kMaxFormatChars = 10000;

    virtual ~CStrExpression() = default;
    // The error mode as one raw byte, the zero-pad flag as i8, the quoted format text.
    int Save(CZorOStream& out) const;
    // True when the stream has not failed.
    bool Load(CZorIStream& in);

    CZORString spare;
    CZORString format;
    uint8_t zeroPad = 0;
    char errorMode = '#';
};

class CDataLinkString {
public:
    enum : uint8_t {
        TAG_ID = 1,
        TAG_FLAG = 2,
        TAG_EXPRESSION = 3,
        TAG_CONDITION = 4,
        TAG_TEXT = 5,
        TAG_XML = 6,
        TAG_END = 255
    };
    static constexpr int kMaxTextChars = 200;

    virtual ~CDataLinkString() = default;
    // The tagged record: tags 1 to 6 with their fields, then 255.
    int Save(CZorOStream& out) const;
    // Tagged fields in any order until 255: 0; -1 for an unknown tag or an unreadable
    // expression; -3 when the stream fails between tags.
    int Load(CZorIStream& in);

    uint16_t id = 0;
    int8_t flag = 0;
    CStrExpression expression;
    uint8_t condition = 1;
    CZORString text;
    int8_t xml = 0;
};

// Whether a string with condition c goes out after an inspection with flags word F and
// output word O.
bool DataLinkSendCondition(uint8_t c, uint32_t flags, uint32_t outputs);

class CDataLinkManager {
public:
    virtual ~CDataLinkManager() = default;

    int Save(CZorOStream& out);
    // Replaces the list; a failing record ends it with its answer, the strings before it kept.
    int Load(CZorIStream& in);
    uint16_t NewStringId();
    CDataLinkString* Find(uint16_t id);
    int Count();
    // Formats the strings whose condition holds into one text.
    void Format(CZORString& text, CProduct* product, CImage* image, uint32_t flags, uint32_t outputs);

    // Guards the list between the inspection thread and command sessions.
    std::recursive_mutex mutex;
    std::list<std::unique_ptr<CDataLinkString>> strings;
};

// Inspection-thread entry after every inspection: formats the product's strings and stores
// the text as the latest result text. Nothing happens without a product.
void SendDataLinkStrings(CDataLinkManager* manager, CProduct* product, CImage* image, uint32_t flags,
                         uint32_t outputs);

// The latest result text. Init creates its semaphore and event counter (once) and empties it.
void InitDataLinkResult();
// 0, or -4 with the string emptied when the semaphore was not free within 500 ms.
int GetLastDataLinkString(CZORString& text);
// Also appends a non-empty text to the session backlog, then signals the event. -4 when the
// latest-text semaphore stayed busy: the latest text is left as it was, the backlog has it.
int StoreLastDataLinkString(const CZORString& text);
int GetDataLinkEvent();

// The session backlog: the sequence number the next stored text will get.
uint64_t DataLinkBacklogEnd();
// Appends the texts from `cursor` on to `out` (at least one, then up to `maxBytes` in all)
// and moves the cursor past them. Texts dropped before the session read them are added to
// `lost`. True when more texts remain.
bool TakeDataLinkStrings(uint64_t& cursor, std::string& out, size_t maxBytes, uint64_t& lost);
// Texts lost by all sessions that did not keep up.
uint64_t GetDataLinkLostTotal();

// Product command 'd': the request continues after the letter. The status byte.
int DataLinkManagerCommand(TMState* session);
