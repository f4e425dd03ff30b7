/*
 * Maps a file name to a MIME type by taking what follows the last dot and looking it up by binary
 * search in a constant table. Nothing is allocated or changed by a lookup, so calls from several
 * threads do not disturb each other, and the returned strings live as long as the program.
 */
#include "web/request/content_type.h"

#include <cstring>
#include <strings.h>

namespace {

// Entries must stay in strcasecmp order, or the search walks past them: "mpv" stands before
// "mpv2", and digits sort before letters, so "mp3" stands before "mpe".
struct ContentTypeEntry {
    const char* extension;
    const char* type;
};

// Sorted by extension for the binary search.
constexpr ContentTypeEntry kTypes[] = {
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"avi", "video/msvideo"},
    {"bmp", "image/bmp"},
    {"dcr", "application/x-director"},
    {"dib", "image/bmp"},
    {"dir", "application/x-director"},
    {"dxr", "application/x-director"},
    {"gif", "image/gif"},
    {"hta", "text/hta"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jar", "application/java-archive"},
    {"jfif", "image/pjpeg"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"kar", "audio/midi"},
    {"m3u", "audio/mpegurl"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mov", "video/quicktime"},
    {"mp2v", "video/x-mpeg2"},
    {"mp3", "audio/mpeg"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpv", "video/mpeg"},
    {"mpv2", "video/x-mpeg2"},
    {"pdf", "application/pdf"},
    {"pjp", "image/jpeg"},
    {"pjpeg", "image/jpeg"},
    {"plg", "text/html"},
    {"pls", "audio/scpls"},
    {"png", "image/png"},
    {"qt", "video/quicktime"},
    {"ram", "audio/x-pn-realaudio"},
    {"rmi", "audio/mid"},
    {"rmm", "audio/x-pn-realaudio"},
    {"rtf", "application/rtf"},
    {"shtml", "text/html"},
    {"smf", "audio/midi"},
    {"snd", "audio/basic"},
    {"spl", "application/futuresplash"},
    {"ssm", "application/streamingmedia"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/tar"},
    {"tcl", "application/x-tcl"},
    {"text", "text/plain"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"txt", "text/plain"},
    {"ulw", "audio/basic"},
    {"wav", "audio/wav"},
    {"wax", "audio/x-ms-wax"},
    {"wm", "video/x-ms-wm"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"wvx", "video/x-ms-wvx"},
    {"xbm", "image/x-xbitmap"},
    {"xml", "text/xml"},
    {"xsl", "text/xml"},
    {"z", "application/x-compress"},
    {"zip", "application/zip"},
};

} // namespace

const char* GetContentType(const char* fileName) {
    static const char kDefault[] = "application/octet-stream";
    // The dot is sought in the whole path, so in "/a.b/file" the extension is "b/file", which
    // matches no entry and gives the default. A null name gives the default too.
    const char* dot = fileName ? std::strrchr(fileName, '.') : nullptr;
    if (!dot)
        return kDefault;
    const char* extension = dot + 1;
    int low = 0, high = static_cast<int>(sizeof kTypes / sizeof kTypes[0]) - 1;
    while (low <= high) {
        // For "x.JAR" the range 0 to 68 is probed at 34, "pdf"; "JAR" sorts before it, so high
        // becomes 33 and the next probe, 16, finds "jar".
        int middle = (low + high) / 2;
        int order = strcasecmp(extension, kTypes[middle].extension);
        if (order == 0)
            return kTypes[middle].type;
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return kDefault;
}
