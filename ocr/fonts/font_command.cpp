/*
 * Answers console font requests by reading a kind byte and a letter byte, then handing the rest of
 * the request to the handler for omni or fixed fonts. Lists and downloads go out as several
 * replies while the handler runs, and its return value is the status code. A change to a listed
 * font is made on a copy that then replaces it in the global list. Uploads span several requests,
 * so their partial data waits in maps under a shared lock until the last chunk arrives. The font
 * must already exist before its chunks are accepted, so a new one is created with 's' first.
 */
#include "ocr/fonts/font_command.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/users/access_list.h"
#include "ocr/fonts/font_files.h"

#include <map>
#include <mutex>
#include <string>

namespace {

enum : int { kDone = 0, kNotPermitted = 2, kNoMemory = 3, kUnknown = 6 };
constexpr int kReplyTimeoutMs = 10000;
constexpr uint32_t kFontRight = RIGHT_SHARED_DATA;

// Sends to the session's peer, or to its port when no peer is set.
int Reply(TMState* s) {
    return MsgStreamSendReply(s->reply, s->peer ? s->peer : s->port, kReplyTimeoutMs);
}

// A name from the request, read to its closing quote; empty when it could not become a file
// name, so that it matches no font and creates none.
std::string ReadFontName(CMsgStream* in) {
    // The name is taken off the stream even when it is invalid, so the next argument can still be
    // read. Callers test for the empty result before they call Find.
    const CZORString name = ReadQuotedString(*in, kFontMaxQuotedName);
    return IsValidFontName(name) ? std::string(name) : std::string();
}

// Uploads in progress, by font name, one map per kind; guarded by their lock.
std::mutex g_uploadLock;
// The key is the font name alone, so two sessions uploading the same font add to the same entry.
// Fixed and omni fonts may share a name without mixing.
std::map<std::string, CFontUpload> g_fixedUploads, g_omniUploads;

// Sends the font's bytes chunk by chunk, one reply each, until the writer reports the last.
void ReplyFontChunks(TMState* s, const std::vector<uint8_t>& bytes,
                     int (*writeChunk)(CZorOStream&, const std::vector<uint8_t>&, int32_t*)) {
    // The index is both the loop's cursor and the number sent ahead of each chunk. The writer
    // moves it on and sets -1 after the last: if it goes from 0 to 1 and then to -1, two replies
    // leave, numbered 0 and 1.
    for (int32_t index = 0; index != -1;) {
        StreamWriteInt(s->reply, index);
        if (writeChunk(*s->reply, bytes, &index) != 0)
            break;
        Reply(s);
    }
}

// Takes one uploaded chunk for the font; after the last, a copy of the font holding the uploaded
// bytes (in its member `bytes`) replaces it in the list and is saved.
template <class Font>
int TakeFontChunk(CMsgStream* in, CGlobalFontList<Font>& list, const Font& font, const std::string& name,
                  std::map<std::string, CFontUpload>& uploads,
                  int (*readChunk)(CZorIStream&, CFontUpload&, int32_t, int32_t*),
                  std::vector<uint8_t> Font::*bytes, bool (*save)(const Font&)) {
    const int32_t index = StreamReadInt(in);
    // Held to the end of the function, because upload is a reference into the map and another
    // request must not change or erase that entry meanwhile.
    std::lock_guard<std::mutex> hold(g_uploadLock);
    // The first chunk for a name creates an empty entry here; later chunks find it again.
    CFontUpload& upload = uploads[name];
    int32_t next = 0;
    if (readChunk(*in, upload, index, &next) != 0)
        return kUnknown;
    // Any other value means that more chunks are to come: the data stays in the map and the listed
    // font is unchanged.
    if (next == -1) {
        // A full copy keeps the description and other members. Code still holding the old shared
        // font goes on seeing its old bytes.
        auto done = std::make_shared<Font>(font);
        ((*done).*bytes).swap(upload.data);
        // Must follow the swap, since erasing ends the life of upload. It comes before Replace, so
        // a refused replacement also drops the finished upload and the next one starts afresh.
        uploads.erase(name);
        if (!list.Replace(done))
            return kUnknown;
        save(*done);
    }
    return kDone;
}

// Listing and downloading are handled before the access check and so are open to every session;
// all letters below it need the right.
int FixedCommand(TMState* s, CMsgStream* in, char letter) {
    CGlobalFixedFontList& list = GlobalFixedFonts();
    if (letter == 'Q') {
        for (const auto& font : list.Snapshot()) {
            // A fixed font's list entry is a flag byte, 1 for built in, followed by the quoted
            // name. Omni entries carry the name only.
            StreamWriteUChar(s->reply, font->builtIn ? 1 : 0);
            s->reply->WriteString(QuoteString(font->name));
            Reply(s);
        }
        return kDone;
    }
    if (letter == 'q') {
        const std::string name = ReadFontName(in);
        const auto font = name.empty() ? nullptr : list.Find(name.c_str());
        if (!font)
            return kUnknown;
        StreamWriteUChar(s->reply, font->builtIn ? 1 : 0);
        s->reply->WriteString(QuoteString(font->description));
        // The description travels in a reply of its own, ahead of the numbered chunks.
        Reply(s);
        ReplyFontChunks(s, font->data, WriteFixedFontChunk);
        return kDone;
    }
    if (!HasAccessRights(s, kFontRight))
        return kNotPermitted;
    switch (letter) {
    case 'S': {
        const std::string name = ReadFontName(in);
        const auto font = name.empty() ? nullptr : list.Find(name.c_str());
        if (!font || font->builtIn)
            return kUnknown;
        return TakeFontChunk<CGlobalFixedFont>(in, list, *font, name, g_fixedUploads, ReadFixedFontChunk,
                                               &CGlobalFixedFont::data, SaveFixedFont);
    }
    case 's': {
        const std::string name = ReadFontName(in);
        // Read before the name is tested, so both arguments are consumed even when the command is
        // refused.
        const CZORString description = ReadQuotedString(*in, 4096);
        if (name.empty())
            return kUnknown;
        if (const auto font = list.Find(name.c_str())) {
            if (font->builtIn)
                return kUnknown;
            // Only the description differs in the copy; font data uploaded earlier is kept.
            auto changed = std::make_shared<CGlobalFixedFont>(*font);
            changed->description = description;
            list.Replace(changed);
            return kDone;
        }
        auto fresh = std::make_shared<CGlobalFixedFont>();
        fresh->name = name.c_str();
        fresh->description = description;
        return list.Append(fresh) ? kDone : kNoMemory;
    }
    case 'd': {
        const std::string name = ReadFontName(in);
        const auto font = name.empty() ? nullptr : list.Find(name.c_str());
        if (!font || font->builtIn)
            return kUnknown;
        list.Remove(name.c_str());
        DeleteFontFile(name.c_str(), kFixedFontExtension);
        return kDone;
    }
    case 'D':
        // The loop walks a snapshot, so removing entries from the list does not disturb it. The
        // built-in font is passed over and stays listed.
        for (const auto& font : list.Snapshot())
            if (!font->builtIn) {
                list.Remove(font->name);
                DeleteFontFile(font->name, kFixedFontExtension);
            }
        list.CountChange();
        return kDone;
    default:
        return kUnknown;
    }
}

// Follows the same pattern as FixedCommand, but omni fonts have no built-in member to protect, and
// there is an extra letter for renaming. Creating, describing and renaming write the font file
// within the same command.
int OmniCommand(TMState* s, CMsgStream* in, char letter) {
    CGlobalOmniFontList& list = GlobalOmniFonts();
    if (letter == 'Q') {
        for (const auto& font : list.Snapshot()) {
            s->reply->WriteString(QuoteString(font->name));
            Reply(s);
        }
        return kDone;
    }
    if (letter == 'q') {
        const std::string name = ReadFontName(in);
        const auto font = name.empty() ? nullptr : list.Find(name.c_str());
        if (!font)
            return kUnknown;
        s->reply->WriteString(QuoteString(font->description));
        Reply(s);
        ReplyFontChunks(s, font->learned, WriteOmniFontChunk);
        return kDone;
    }
    if (!HasAccessRights(s, kFontRight))
        return kNotPermitted;
    switch (letter) {
    case 'S': {
        const std::string name = ReadFontName(in);
        const auto font = name.empty() ? nullptr : list.Find(name.c_str());
        if (!font)
            return kUnknown;
        return TakeFontChunk<CGlobalOmniFont>(in, list, *font, name, g_omniUploads, ReadOmniFontChunk,
                                              &CGlobalOmniFont::learned, SaveOmniFont);
    }
    case 's': {
        const std::string name = ReadFontName(in);
        const CZORString description = ReadQuotedString(*in, 4096);
        if (name.empty())
            return kUnknown;
        if (const auto font = list.Find(name.c_str())) {
            auto changed = std::make_shared<CGlobalOmniFont>(*font);
            changed->description = description;
            list.Replace(changed);
            SaveOmniFont(*changed);
            return kDone;
        }
        auto fresh = std::make_shared<CGlobalOmniFont>();
        fresh->name = name.c_str();
        fresh->description = description;
        // The same four zero bytes that ReadOmniFontFile puts in place of data it cannot read.
        fresh->learned.assign(4, 0); // no records
        if (!list.Append(fresh))
            return kNoMemory;
        SaveOmniFont(*fresh);
        return kDone;
    }
    case 'd': {
        const std::string name = ReadFontName(in);
        // Remove itself tells whether the font was listed, so no Find is needed; on failure the
        // file is not touched.
        if (name.empty() || !list.Remove(name.c_str()))
            return kUnknown;
        DeleteFontFile(name.c_str(), kOmniFontExtension);
        return kDone;
    }
    case 'D':
        for (const auto& font : list.Snapshot()) {
            list.Remove(font->name);
            DeleteFontFile(font->name, kOmniFontExtension);
        }
        list.CountChange();
        return kDone;
    case 'r': {
        const std::string from = ReadFontName(in);
        const std::string to = ReadFontName(in);
        const auto font = from.empty() ? nullptr : list.Find(from.c_str());
        // The new name must be free. Renaming A to A is refused too, because A itself is found
        // under the new name.
        if (!font || to.empty() || list.Find(to.c_str()))
            return kUnknown;
        auto renamed = std::make_shared<CGlobalOmniFont>(*font);
        renamed->name = to.c_str();
        // The copy is added under the new name before the old entry goes, so a failed Append
        // leaves the font listed as it was.
        if (!list.Append(renamed))
            return kUnknown;
        list.Remove(from.c_str());
        DeleteFontFile(from.c_str(), kOmniFontExtension);
        SaveOmniFont(*renamed);
        return kDone;
    }
    default:
        return kUnknown;
    }
}

} // namespace

// The request starts with two bytes, kind and letter, and the arguments follow: 'e', 'r' and two
// quoted names rename an omni font. A missing session, request or reply, or a wrong kind, is
// answered with kUnknown before the letter is read.
int FontConsoleCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return kUnknown;
    CMsgStream* in = session->request;
    const char kind = char(StreamReadByte(in));
    if (kind != 'e' && kind != 'f')
        return kUnknown;
    const char letter = char(StreamReadByte(in));
    return kind == 'e' ? OmniCommand(session, in, letter) : FixedCommand(session, in, letter);
}
