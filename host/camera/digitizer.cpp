#include "host/camera/digitizer.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/filestream/file_stream.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/thread/timing_utils.h"
#include "host/camera/ccd_emulator.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "platform/imagefile/image_file.h"
#include "platform/shell/profile.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr size_t kTextField = 200;
constexpr const char* kSection = "Image Sequence";

struct Digitizer {
    std::mutex m; // sequence settings, folder listing and memory image
    ImageSequenceState seq;
    bool listingOpen = false;
    std::vector<std::string> listing;
    size_t listingPos = 0;
    std::vector<uint8_t> memoryImage;
    int memoryPlaneSize = 0;
    int memoryPlanes = 0;
    // The profile and every write through it: a detach waits for a write in progress, so none
    // lands after it. Apart from m, so that a profile write never holds up the image sequence.
    std::mutex profileM;
    CProfile* profile = nullptr;
    // "Current Number" reaches the profile at most every kNumberFlushMs (rewriting the whole
    // profile per image capped the image rate), and exactly at a clean stop.
    bool numberPending = false;
    int32_t numberWrittenAt = 0;
    bool numberEverWritten = false;
    std::atomic<bool> started{false};
    int32_t lock = -1;
    int32_t event = -1;
    int32_t eventSeenAtStart = 0;
    bool hookRegistered = false;
};

// Never destroyed: the digitizer's thread may still be reading ahead when the process exits.
Digitizer& D() {
    static Digitizer& digitizer = *new Digitizer;
    return digitizer;
}

std::string Field(const std::string& text) {
    return text.substr(0, kTextField - 1);
}

// Files matching a search pattern "<folder>/<name pattern>" as the host's
// directory search finds them: wildcards in the name, without regard to case,
// sorted by name; full paths.
std::vector<std::string> ListMatching(const std::string& pattern) {
    std::vector<std::string> out;
    const size_t slash = pattern.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const std::string name = pattern.substr(folder.size());
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return out;
    while (dirent* e = readdir(dir)) {
        if (fnmatch(name.c_str(), e->d_name, FNM_CASEFOLD) != 0)
            continue;
        struct stat st;
        const std::string path = folder + e->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(path);
    }
    closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

std::string NumberedName(const ImageSequenceState& s, int32_t number) {
    char name[1024];
    std::snprintf(name, sizeof name, "%s%s%0*d.%s", s.directory.c_str(), s.prefix.c_str(),
                  std::clamp(s.digits, 0, 64), number, s.extension.c_str());
    return name;
}

int16_t HorizontalOffset(CCcdDriver* driver) {
    auto* emulated = dynamic_cast<CCcdEmulator*>(driver);
    return emulated ? emulated->m_hOffset : 0;
}

// Copies a source of `cols` x `rows` pixels into the image's planes in the
// driver's layout for the window, a row at a time: `row(x, y, n, dst)` writes n
// source pixels from (x, y) on to dst[0..2] (red, green, blue) of a colour image
// or dst[3] (grey) of a grey one; the others, and absent planes, are null.
// Rows whose place falls outside a plane are skipped. A grey image's bytes that
// no row covers are cleared here, between the rows, so the image is whole without
// first clearing every byte the rows then overwrite; a colour image's planes are
// cleared by the caller.
template <class Row>
void CopyIntoImage(CImage& image, CCcdDriver* driver, const int16_t window[4], int32_t cols, int32_t rows,
                   Row row) {
    int16_t aligned[4] = {window[0], window[1], window[2], window[3]};
    driver->AlignWindow(aligned);
    const int64_t step = driver->GetWindowWidth(window);
    const int64_t origin = HorizontalOffset(driver) + (window[0] - aligned[0]);
    const bool colour = image.IsColor();
    uint8_t* planes[4] = {image.GetPlaneBuffer(PLANE_RED), image.GetPlaneBuffer(PLANE_GREEN),
                          image.GetPlaneBuffer(PLANE_BLUE), image.GetPlaneBuffer(PLANE_GREY)};
    const int64_t size = image.totalBytes;
    uint8_t* grey = colour ? nullptr : planes[3];
    // Bytes of the grey plane below this are written or cleared. Rows start ever further on
    // unless the step is negative; then the plane is cleared whole first.
    int64_t done = 0;
    auto clearTo = [&](int64_t end) {
        end = std::min(end, size);
        if (grey && end > done)
            std::memset(grey + done, 0, size_t(end - done));
        done = std::max(done, end);
    };
    if (step < 0)
        clearTo(size);
    // Pixels left of or above the image are not in the file.
    const int32_t i0 = std::max(0, -int32_t(window[0]));
    const int32_t j0 = std::max(0, -int32_t(window[1]));
    if (cols <= i0) {
        clearTo(size);
        return;
    }
    for (int32_t j = j0; j < rows; ++j) {
        const int64_t at = origin + (window[1] - aligned[1] + j) * step;
        if (at + i0 < 0 || at + cols > size)
            continue;
        uint8_t* dst[4] = {};
        for (int k = colour ? 0 : 3; k < (colour ? 3 : 4); ++k)
            dst[k] = planes[k] ? planes[k] + at + i0 : nullptr;
        clearTo(at + i0);
        row(window[0] + i0, window[1] + j, cols - i0, dst);
        done = std::max(done, at + cols);
    }
    clearTo(size);
    if (colour)
        image.MakeGreyFromColor();
}

uint8_t Luminance(uint8_t r, uint8_t g, uint8_t b) {
    return uint8_t(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
}

void ClearPlanes(CImage& image) {
    for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE, PLANE_GREY})
        if (uint8_t* p = image.GetPlaneBuffer(plane);
            p && image.totalBytes > 0 && (plane == PLANE_GREY || image.IsColor()))
            std::memset(p, 0, size_t(image.totalBytes));
}

int CopyMemoryImage(CImage& image, const int16_t window[4]) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (!driver)
        return -1;
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    if (d.memoryImage.empty())
        return -12;
    const int16_t full[4] = {0, 0, int16_t(driver->m_width - 1), int16_t(driver->m_height - 1)};
    const int64_t sourceStep = driver->GetWindowWidth(full);
    const int64_t hOffset = HorizontalOffset(driver);
    const int32_t cols =
        std::min<int32_t>(window[2] - window[0] + 1, driver->m_width - std::max<int16_t>(window[0], 0));
    const int32_t rows =
        std::min<int32_t>(window[3] - window[1] + 1, driver->m_height - std::max<int16_t>(window[1], 0));
    const bool colour = image.IsColor() && d.memoryPlanes == 4;
    const uint8_t* base = d.memoryImage.data();
    const int64_t planeSize = d.memoryPlaneSize;
    if (cols <= 0 || rows <= 0) {
        ClearPlanes(image);
        return 0;
    }
    // n samples of a plane from (x, y) on; places outside the plane read 0.
    auto samples = [&](int plane, int x, int y, int n, uint8_t* out) {
        const int64_t at = hOffset + int64_t(y) * sourceStep + x;
        const uint8_t* p = base + int64_t(plane) * planeSize;
        if (at >= 0 && at + n <= planeSize) {
            std::memcpy(out, p + at, size_t(n));
            return;
        }
        for (int i = 0; i < n; ++i)
            out[i] = at + i >= 0 && at + i < planeSize ? p[at + i] : 0;
    };
    CopyIntoImage(image, driver, window, cols, rows, [&](int x, int y, int n, uint8_t* const dst[4]) {
        if (!colour) {
            if (dst[3]) {
                samples(d.memoryPlanes - 1, x, y, n, dst[3]);
            } else if (dst[0] || dst[1] || dst[2]) {
                std::vector<uint8_t> grey(size_t(n), 0);
                samples(d.memoryPlanes - 1, x, y, n, grey.data());
                for (int k = 0; k < 3; ++k)
                    if (dst[k])
                        std::memcpy(dst[k], grey.data(), size_t(n));
            }
            return;
        }
        for (int k = 0; k < 3; ++k)
            if (dst[k])
                samples(k, x, y, n, dst[k]);
    });
    return 0;
}

constexpr int32_t kNumberFlushMs = 500;

// Writes a pending "Current Number" when due (or now when forced).
void WriteCurrentNumber(bool force) {
    Digitizer& d = D();
    int32_t number = 0;
    {
        std::lock_guard<std::mutex> guard(d.m);
        const int32_t now = KSGetTicks();
        if (!d.numberPending || (!force && d.numberEverWritten &&
                                 int32_t(uint32_t(now) - uint32_t(d.numberWrittenAt)) < kNumberFlushMs))
            return;
        d.numberPending = false;
        d.numberWrittenAt = now;
        d.numberEverWritten = true;
        number = d.seq.current;
    }
    std::lock_guard<std::mutex> guard(d.profileM);
    if (d.profile)
        d.profile->WriteInt(kSection, "Current Number", number);
}

int SaveHook() {
    return SaveImageSequenceFile();
}

void ReadNextFileAhead();
void ServeRequestInline();
void PrefillPreparedSlot();
int ProduceRequestedImage(int slot, const int16_t window[4], const uint32_t* preparation);

#ifdef MORVANTIS_TEST_HOOKS
// Test builds only: MORVANTIS_TEST_HANDOVER_DELAY_MS widens the gap between the end of an
// acquisition and the hand-over of its image, so a test can show that no trigger is lost in it.
void HandOverDelayForTests() {
    static const int32_t delayMs = [] {
        const char* text = std::getenv("MORVANTIS_TEST_HANDOVER_DELAY_MS");
        const long ms = text ? std::strtol(text, nullptr, 10) : 0;
        return int32_t(std::clamp(ms, 0L, 1000L));
    }();
    if (delayMs > 0)
        KSSleep(delayMs);
}
#else
void HandOverDelayForTests() {}
#endif

// Fills the request's slot and ends its acquisition, then hands the image on.
void ServeRequest(const EmulatedImageRequest& request) {
    CImage* image = GetImageSlot(request.slot);
    if (image) {
        ProduceRequestedImage(request.slot, request.params.AcquisitionWindow, &request.preparation);
        image->m_timeStamps.stamps[2].Capture();
    }
    // The cycle ends before the image is handed on: a fast inspection answers its client,
    // whose next trigger must then find the camera ready, not still acquiring.
    FinishAcquisition();
    HandOverDelayForTests();
    if (image && request.mode > 0)
        QueueImageForInspection(request.slot);
}

int DigitizerThread(void*) {
    KSSetThreadName("Digitizing Emulator");
    Digitizer& d = D();
    // Counted from the thread's creation, so a request made before it first runs is not lost.
    int32_t seen = d.eventSeenAtStart;
    while (!KSIsShuttingDown()) {
        if (KSWaitEventCounter(d.event, seen, kNumberFlushMs) != 0) {
            WriteCurrentNumber(false);
            continue;
        }
        if (!TakeDigitizerLock(5000)) {
            DebugPrintf("Failed to get the imaging parameters\n");
            FinishAcquisition();
            continue;
        }
        EmulatedImageRequest request;
        // Nothing to claim when the triggering thread served the request itself: then only
        // the next file is read ahead.
        const bool claimed = ClaimEmulatedImageRequest(request);
        GiveDigitizerLock();
        if (claimed)
            ServeRequest(request);
        WriteCurrentNumber(false);
        // The slot waiting for the next trigger first, then the files after it.
        PrefillPreparedSlot();
        ReadNextFileAhead();
    }
    WriteCurrentNumber(true);
    return 0;
}

bool ReadText(CParamFileStream& file, std::string& out) {
    char field[kTextField];
    if (file.Read(field, int(kTextField)) != 0 || file.CZorIStream::GetLastCount() != int(kTextField))
        return false;
    field[kTextField - 1] = 0;
    out = field;
    return true;
}

int WriteText(CParamFileStream& file, const std::string& text) {
    char field[kTextField] = {};
    std::strncpy(field, text.c_str(), kTextField - 1);
    return file.WriteBlock(field, int(kTextField)) == 0 ? 0 : -1;
}

// Relative to a file of a folder: the first, next or previous file of the same
// extension; with resync the digitizer's own listing continues after it.
bool FindRelativeFile(const std::string& name, int mode, bool resync, std::string& result) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    const std::string pattern = folder + "*" + name.substr(dot);
    const std::vector<std::string> entries = ListMatching(pattern);
    if (entries.empty())
        return false;
    if (mode == 1) {
        result = entries.front();
    } else {
        const auto it = std::find(entries.begin(), entries.end(), name);
        if (it == entries.end())
            return false;
        if (mode == 2)
            result = it + 1 == entries.end() ? entries.front() : *(it + 1);
        else
            result = it == entries.begin() ? entries.back() : *(it - 1);
    }
    if (!resync)
        return true;
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    d.listing = ListMatching(pattern);
    if (d.listing.empty()) {
        d.listingOpen = false;
        return false;
    }
    const auto at = std::find(d.listing.begin(), d.listing.end(), result);
    d.listingPos = at == d.listing.end() ? d.listing.size() : size_t(at - d.listing.begin()) + 1;
    d.listingOpen = d.listingPos < d.listing.size();
    return true;
}

} // namespace

void SetDigitizerProfile(CProfile* profile) {
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.profileM);
    d.profile = profile;
}

void FlushImageSequenceProfile() {
    WriteCurrentNumber(true);
}

void StartDigitizerEmulator() {
    Digitizer& d = D();
    if (d.started)
        return;
    d.lock = KSCreateSemaphore();
    d.event = KSCreateEventCounter();
    SetDigitizerSyncObjects(d.lock, d.event);
    SetInlineImageServer(ServeRequestInline);
    if (!d.hookRegistered) {
        RegisterSaveHook(SaveHook);
        d.hookRegistered = true;
    }
    LoadImageSequenceFile();
    d.started = true;
    KSWaitEventCounter(d.event, d.eventSeenAtStart, 0);
    if (KSCreateThread(DigitizerThread, nullptr, 4000, 3) < 0)
        DebugPrintf("The digitizer thread cannot start\n");
}

void SetImageSequence(int32_t type, const std::string& directory, const std::string& prefix,
                      const std::string& extension, int32_t first, int32_t current, int32_t last,
                      int32_t digits) {
    CGlobalLockGuard lock;
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    ImageSequenceState& s = d.seq;
    s.type = type;
    s.directory = Field(directory);
    s.prefix = Field(prefix);
    s.extension = Field(extension);
    s.digits = digits;
    s.first = first;
    s.last = last;
    s.memorySource = false;
    if (int16_t(current) != -1)
        s.current = current;
    s.current = std::min(std::max(s.current, first), last);
    if (type == 1) {
        d.listingOpen = false;
        d.listing.clear();
    }
}

ImageSequenceState GetImageSequenceState() {
    std::lock_guard<std::mutex> guard(D().m);
    return D().seq;
}

std::string NextSequenceFileName() {
    Digitizer& d = D();
    std::string name;
    {
        std::lock_guard<std::mutex> guard(d.m);
        ImageSequenceState& s = d.seq;
        if (s.type == 1) {
            if (!d.listingOpen) {
                d.listing = ListMatching(s.directory + "*." + s.extension);
                d.listingPos = 0;
                d.listingOpen = true;
            }
            if (d.listingPos < d.listing.size())
                name = d.listing[d.listingPos++];
            if (d.listingPos >= d.listing.size())
                d.listingOpen = false;
            return name;
        }
        const int64_t next = int64_t(s.current) + 1;
        const int32_t number = next > s.last ? s.first : int32_t(next);
        s.current = number;
        name = NumberedName(s, number);
        d.numberPending = true;
    }
    WriteCurrentNumber(false);
    return name;
}

namespace {

// A decoded file into the image's planes for the window.
int CopyDecodedFile(const DecodedImageFile& file, CCcdDriver* driver, CImage& image,
                    const int16_t window[4]) {
    const int32_t cols = std::min(file.width - window[0], window[2] - window[0] + 1);
    const int32_t rows = std::min(file.height - window[1], window[3] - window[1] + 1);
    if (cols <= 0 || rows <= 0) {
        ClearPlanes(image);
        return 0;
    }
    const bool colourFile = file.format != ImageFilePixelFormat::Indexed8;
    const size_t bpp = size_t(file.bytesPerPixel);
    CopyIntoImage(image, driver, window, cols, rows, [&](int x, int y, int n, uint8_t* const dst[4]) {
        const uint8_t* p = file.Row(y) + size_t(x) * bpp;
        if (!colourFile) {
            // The 8-bit index is the grey value, in every plane.
            for (int k = 0; k < 4; ++k)
                if (dst[k])
                    std::memcpy(dst[k], p, size_t(n));
        } else if (dst[3]) {
            for (int i = 0; i < n; ++i, p += bpp)
                dst[3][i] = Luminance(p[2], p[1], p[0]);
        } else {
            // Pixels are stored blue, green, red.
            for (int k = 0; k < 3; ++k) {
                if (!dst[k])
                    continue;
                const uint8_t* q = p + (2 - k);
                for (int i = 0; i < n; ++i, q += bpp)
                    dst[k][i] = *q;
            }
        }
    });
    return 0;
}

// A pixel memory this large is given back after its image, not kept for the next.
constexpr size_t kKeptPixelBytes = size_t(16) << 20;

void TrimDecoded(DecodedImageFile& file) {
    if (file.pixels.capacity() > kKeptPixelBytes)
        std::vector<uint8_t>().swap(file.pixels);
}

int DecodeResult(int rc, const char* path, const std::string& message) {
    if (rc == IMAGE_FILE_OK)
        return 0;
    DebugPrintf("Image file %s: %s\n", path, message.c_str());
    return rc == IMAGE_FILE_UNSUPPORTED ? DigitizerBadPixelFormat : DigitizerCannotDecode;
}

// What identifies a file's content on disk without reading it.
struct FileStamp {
    int64_t size = -1;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampFrom(const struct stat& st) {
    FileStamp stamp;
    stamp.size = int64_t(st.st_size);
    stamp.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.inode = uint64_t(st.st_ino);
    return stamp;
}

bool StampOf(const std::string& path, FileStamp& stamp) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp = StampFrom(st);
    return true;
}

// The file into the image, stamped as it was opened (one status call fewer than a stamp taken
// apart, and exactly the file whose bytes were read).
int DecodeStampedFileIntoImage(const char* path, CImage& image, const int16_t window[4], FileStamp* stamp);

// The next files of the sequence, decoded while the camera waits for its triggers. A trigger
// takes one only when it asks for that very file and the file is unchanged on disk, so it
// still yields exactly the next image. Each is stamped as it was opened; whether it is still
// the file on disk is asked only when a trigger takes it (directly, or through the slot filled
// ahead from it), as asking on every wake-up cost several path look-ups an image. Two are kept:
// while a trigger takes the next one, the digitizer thread already reads the one after it.
constexpr int kReadAheadFiles = 2;

struct AheadFile {
    std::string path;
    FileStamp stamp;
    std::vector<uint8_t> bytes; // the file as read; an uncompressed file's rows stay in it
    DecodedImageFile file;
    bool valid = false;
    // Being copied into an image outside the lock: not valid, and not to be read into either.
    bool taking = false;

    void Trim() {
        TrimDecoded(file);
        if (bytes.capacity() > kKeptPixelBytes)
            std::vector<uint8_t>().swap(bytes);
    }
};

struct ReadAhead {
    std::mutex m;
    std::condition_variable readDone;
    AheadFile files[kReadAheadFiles];
    // The file being decoded outside the lock (its entry invalid meanwhile), or -1.
    int reading = -1;
    std::string readingPath;
};

ReadAhead& TheReadAhead() {
    static ReadAhead& readAhead = *new ReadAhead; // never destroyed, like the digitizer
    return readAhead;
}

// The name NextSequenceFileName will give after `skip` more files, without moving on; empty
// when unknown.
std::string PeekSequenceFileName(int skip) {
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    const ImageSequenceState& s = d.seq;
    if (s.memorySource)
        return "";
    if (s.type == 1) {
        const size_t at = d.listingPos + size_t(skip);
        return d.listingOpen && at < d.listing.size() ? d.listing[at] : "";
    }
    int64_t next = s.current;
    for (int k = 0; k <= skip; ++k)
        next = next + 1 > s.last ? s.first : next + 1;
    return NumberedName(s, int32_t(next));
}

// The slot set up for the next acquisition, filled ahead of its trigger with the file that trigger
// will take: a trigger then ends its acquisition without copying a whole image. The content
// counts only for a request on the same preparation of the slot (a new slot or new parameters
// make a new one), for the same file unchanged on disk and the same camera layout; any other
// request fills the slot as usual.
struct Prefill {
    std::mutex m;
    bool valid = false;
    int slot = -1;
    uint32_t preparation = 0;
    std::string path;
    FileStamp stamp;
    int16_t window[4] = {};
    CCcdDriver* driver = nullptr;
    int16_t hOffset = 0;
};

Prefill& ThePrefill() {
    static Prefill& prefill = *new Prefill; // never destroyed, like the digitizer
    return prefill;
}

// The file the prefilled slot holds, empty when none.
std::string PrefilledPath() {
    Prefill& pf = ThePrefill();
    std::lock_guard<std::mutex> guard(pf.m);
    return pf.valid ? pf.path : std::string();
}

// The slot's prefilled content is no more (it is being written otherwise).
void DropPrefill(int slot) {
    Prefill& pf = ThePrefill();
    std::lock_guard<std::mutex> guard(pf.m);
    if (pf.slot == slot)
        pf.valid = false;
}

// True when the slot holds this request's image already; the content is used up then.
bool TakePrefill(int slot, uint32_t preparation, const std::string& path, CCcdDriver* driver,
                 const int16_t window[4]) {
    Prefill& pf = ThePrefill();
    std::lock_guard<std::mutex> guard(pf.m);
    if (!pf.valid || pf.slot != slot)
        return false;
    pf.valid = false;
    FileStamp stamp;
    return pf.preparation == preparation && pf.path == path && pf.driver == driver &&
           pf.hOffset == HorizontalOffset(driver) && std::equal(window, window + 4, pf.window) &&
           StampOf(path, stamp) && stamp == pf.stamp;
}

void ReadNextFileAhead() {
    ReadAhead& ra = TheReadAhead();
    std::string wanted[kReadAheadFiles];
    // The next file already waiting in the prepared slot is not read again.
    const std::string prefilled = PrefilledPath();
    const int from = !prefilled.empty() && prefilled == PeekSequenceFileName(0) ? 1 : 0;
    for (int k = 0; k < kReadAheadFiles; ++k)
        wanted[k] = PeekSequenceFileName(from + k);
    for (int k = 0; k < kReadAheadFiles; ++k) {
        int slot = -1;
        {
            std::lock_guard<std::mutex> guard(ra.m);
            // Entries holding none of the wanted files are stale.
            for (AheadFile& f : ra.files) {
                bool keep = false;
                for (int w = 0; w < kReadAheadFiles; ++w)
                    keep = keep || (f.valid && !wanted[w].empty() && f.path == wanted[w]);
                if (!keep && f.valid) {
                    f.valid = false;
                    f.Trim();
                }
            }
            if (wanted[k].empty())
                continue;
            bool held = false;
            for (const AheadFile& f : ra.files)
                held = held || (f.valid && f.path == wanted[k]);
            if (held)
                continue;
            for (int e = 0; e < kReadAheadFiles && slot < 0; ++e)
                if (!ra.files[e].valid && !ra.files[e].taking)
                    slot = e;
            if (slot < 0)
                continue;
            ra.reading = slot;
            ra.readingPath = wanted[k];
        }
        // Decoded outside the lock, so a trigger takes the other file meanwhile. Stamped as opened,
        // before reading: a file changed while it is read does not match afterwards.
        AheadFile& f = ra.files[slot];
        struct stat opened {};
        const bool ok =
            ReadImageFileInPlace(wanted[k].c_str(), f.bytes, f.file, nullptr, &opened) == IMAGE_FILE_OK &&
            S_ISREG(opened.st_mode);
        {
            std::lock_guard<std::mutex> guard(ra.m);
            f.valid = ok;
            f.path = wanted[k];
            f.stamp = StampFrom(opened);
            if (!ok)
                f.Trim();
            ra.reading = -1;
            ra.readingPath.clear();
        }
        ra.readDone.notify_all();
    }
}

// The file into the image from the read-ahead when it holds that file unchanged: true
// when done (its result in rc). A read of that very file in progress is waited for. The entry
// is copied out without the lock, so the camera thread meanwhile reads the next file ahead
// instead of waiting for the copy. With `takenStamp`, the entry is used without asking the disk and
// its stamp goes there: for a slot filled ahead, whose trigger asks the disk itself.
bool TakeReadAhead(const std::string& path, CCcdDriver* driver, CImage& image, const int16_t window[4],
                   int& rc, FileStamp* takenStamp = nullptr) {
    ReadAhead& ra = TheReadAhead();
    AheadFile* taken = nullptr;
    {
        std::unique_lock<std::mutex> guard(ra.m);
        ra.readDone.wait_for(guard, std::chrono::seconds(2),
                             [&] { return ra.reading < 0 || ra.readingPath != path; });
        for (AheadFile& f : ra.files) {
            if (!f.valid || f.path != path)
                continue;
            f.valid = false;
            f.taking = true;
            taken = &f;
            break;
        }
    }
    if (!taken)
        return false;
    FileStamp stamp;
    const bool unchanged = takenStamp || (StampOf(path, stamp) && stamp == taken->stamp);
    if (takenStamp)
        *takenStamp = taken->stamp;
    if (unchanged)
        rc = CopyDecodedFile(taken->file, driver, image, window);
    std::lock_guard<std::mutex> guard(ra.m);
    taken->Trim();
    taken->taking = false;
    return unchanged;
}

// The digitizer thread holds its lock while it claims a request or fills the prepared slot ahead,
// both short: a trigger waits that long rather than leave its image to that thread and answer
// before the acquisition has ended.
constexpr int32_t kInlineLockWaitMs = 1;

// Whether the digitizer thread has work after a request was served: the slot set up for the next
// trigger not yet filled ahead with its file, or a file of the read-ahead missing. The same tests
// as that thread's round, which does nothing when both fail.
bool WorkAhead() {
    {
        std::lock_guard<std::mutex> guard(D().m);
        if (D().seq.memorySource)
            return false;
    }
    const std::string next = PeekSequenceFileName(0);
    if (next.empty())
        return false;
    PreparedAcquisition prepared;
    if (GetPreparedAcquisition(prepared)) {
        Prefill& pf = ThePrefill();
        std::lock_guard<std::mutex> guard(pf.m);
        if (!(pf.valid && pf.slot == prepared.slot && pf.preparation == prepared.preparation &&
              pf.path == next))
            return true;
    }
    const std::string prefilled = PrefilledPath();
    const int from = prefilled == next ? 1 : 0;
    std::string wanted[kReadAheadFiles];
    for (int k = 0; k < kReadAheadFiles; ++k)
        wanted[k] = PeekSequenceFileName(from + k);
    ReadAhead& ra = TheReadAhead();
    std::lock_guard<std::mutex> guard(ra.m);
    for (const std::string& w : wanted) {
        bool held = w.empty() || (ra.reading >= 0 && ra.readingPath == w);
        for (const AheadFile& f : ra.files)
            held = held || (f.valid && f.path == w);
        if (!held)
            return true;
    }
    return false;
}

// In the thread that made the request, once it left the global lock, unless the digitizer thread
// is taking a request right now: the acquisition then ends without waiting for that thread to be
// scheduled, and the next file is most often decoded ahead already. The digitizer thread is woken
// to serve a request left here, or when it has a slot to fill or a file to read ahead; otherwise
// it sleeps on (a slot set up later wakes it, ImageBufferAvailable), which saves a wake-up of
// that thread for nothing on most triggers.
void ServeRequestInline() {
    Digitizer& d = D();
    bool served = false;
    if (d.started && TakeDigitizerLock(kInlineLockWaitMs)) {
        EmulatedImageRequest request;
        served = ClaimEmulatedImageRequest(request);
        GiveDigitizerLock();
        if (served)
            ServeRequest(request);
    }
    if (d.event >= 0 && (!served || WorkAhead()))
        KSSignalEventCounter(d.event);
}

// The next file into the request's slot, unless the slot holds it already for this preparation.
int ProduceRequestedImage(int slot, const int16_t window[4], const uint32_t* preparation) {
    CImage* image = GetImageSlot(slot);
    if (!image)
        return -1;
    bool memory = false;
    {
        std::lock_guard<std::mutex> guard(D().m);
        memory = D().seq.memorySource;
    }
    std::string name = memory ? std::string() : NextSequenceFileName();
    CCcdDriver* driver = GetCurrentCameraDriver();
    int rc = 0;
    if (!preparation || name.empty() || !driver || !TakePrefill(slot, *preparation, name, driver, window)) {
        DropPrefill(slot);
        // A copy that succeeds leaves a grey image whole (it clears what it does not write); only
        // a colour image, and an image no copy reached, are cleared whole.
        if (image->IsColor())
            ClearPlanes(*image);
        if (memory) {
            rc = CopyMemoryImage(*image, window);
        } else {
            if (name.empty())
                rc = DigitizerCannotDecode;
            else if (!driver || !TakeReadAhead(name, driver, *image, window, rc))
                rc = DecodeFileIntoImage(name.c_str(), *image, window);
            if (rc != 0)
                name += ": Unavailable";
        }
        if (rc != 0)
            ClearPlanes(*image);
    }
    image->SetName(name.c_str());
    image->valid = 1;
    return rc;
}

// On the digitizer thread while the camera waits for its trigger: the next file into the slot
// set up for it. Done under the digitizer lock, so no request is claimed meanwhile; a trigger that
// comes now waits for the lock (or leaves its request to this thread).
void PrefillPreparedSlot() {
    {
        std::lock_guard<std::mutex> guard(D().m);
        if (D().seq.memorySource)
            return;
    }
    const std::string path = PeekSequenceFileName(0);
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (path.empty() || !driver || !TakeDigitizerLock(0))
        return;
    Prefill& pf = ThePrefill();
    PreparedAcquisition prepared;
    bool wanted = GetPreparedAcquisition(prepared);
    if (wanted) {
        std::lock_guard<std::mutex> guard(pf.m);
        wanted = !(pf.valid && pf.slot == prepared.slot && pf.preparation == prepared.preparation &&
                   pf.path == path);
        // A slot already holding this trigger's file keeps it; any other content is overwritten.
        if (wanted)
            pf.valid = false;
    }
    CImage* image = wanted ? GetImageSlot(prepared.slot) : nullptr;
    FileStamp stamp;
    // Stamped as the file was opened for the bytes now in the slot: a file changed since then no
    // longer matches when the trigger comes.
    if (image) {
        if (image->IsColor())
            ClearPlanes(*image);
        int rc = 0;
        if (!TakeReadAhead(path, driver, *image, prepared.window, rc, &stamp))
            rc = DecodeStampedFileIntoImage(path.c_str(), *image, prepared.window, &stamp);
        if (rc == 0) {
            std::lock_guard<std::mutex> guard(pf.m);
            pf.valid = true;
            pf.slot = prepared.slot;
            pf.preparation = prepared.preparation;
            pf.path = path;
            pf.stamp = stamp;
            std::copy(prepared.window, prepared.window + 4, pf.window);
            pf.driver = driver;
            pf.hOffset = HorizontalOffset(driver);
        }
    }
    GiveDigitizerLock();
}

} // namespace

namespace {

int DecodeStampedFileIntoImage(const char* path, CImage& image, const int16_t window[4], FileStamp* stamp) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (!driver)
        return DigitizerNoDriver;
    // Kept for the thread's life: file after file is read into the same memory. An uncompressed
    // file's rows go into the image straight from the bytes read, as from the read-ahead, not
    // through a decoded copy of the whole image first.
    thread_local std::vector<uint8_t> bytes;
    thread_local DecodedImageFile file;
    std::string message;
    struct stat opened {};
    int rc = DecodeResult(ReadImageFileInPlace(path, bytes, file, &message, &opened), path, message);
    if (rc == 0 && stamp) {
        if (!S_ISREG(opened.st_mode))
            rc = DigitizerCannotDecode;
        *stamp = StampFrom(opened);
    }
    if (rc == 0)
        rc = CopyDecodedFile(file, driver, image, window);
    file.Reset(); // its rows may point into `bytes`
    TrimDecoded(file);
    if (bytes.capacity() > kKeptPixelBytes)
        std::vector<uint8_t>().swap(bytes);
    return rc;
}

} // namespace

int DecodeFileIntoImage(const char* path, CImage& image, const int16_t window[4]) {
    return DecodeStampedFileIntoImage(path, image, window, nullptr);
}

int ProduceImageInSlot(int slot, const int16_t window[4]) {
    return ProduceRequestedImage(slot, window, nullptr);
}

int SetDigitizerImageFromSlot(int slot) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    CImage* image = GetImageSlot(slot);
    if (!driver || !image || !image->GetBuffer())
        return -1;
    const int planeSize = driver->GetImageBufferSize();
    if (planeSize <= 0 || planeSize > image->totalBytes)
        return -1;
    const bool colour = image->IsColor();
    std::vector<uint8_t> copy;
    const int order[4] = {PLANE_RED, PLANE_GREEN, PLANE_BLUE, PLANE_GREY};
    for (int k = colour ? 0 : 3; k < 4; ++k) {
        const uint8_t* plane = image->GetPlaneBuffer(order[k]);
        if (!plane)
            return -1;
        copy.insert(copy.end(), plane, plane + planeSize);
    }
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    d.memoryImage.swap(copy);
    d.memoryPlaneSize = planeSize;
    d.memoryPlanes = colour ? 4 : 1;
    d.seq.memorySource = true;
    return 0;
}

int SaveImageSequenceFile() {
    Digitizer& d = D();
    if (!d.started)
        return 0;
    if (!TakeDigitizerLock(2000))
        return -8;
    const ImageSequenceState s = GetImageSequenceState();
    CParamFileStream file;
    int r = file.Open(kImageLoadFile, 2);
    if (r == 0) {
        r |= file.WriteUInt(kImageLoadStamp);
        r |= file.WriteUInt(uint32_t(s.type));
        r |= WriteText(file, s.directory);
        r |= WriteText(file, s.prefix);
        r |= WriteText(file, s.extension);
        for (int32_t v : {s.first, s.last, s.current, s.digits})
            r |= file.WriteUInt(uint32_t(v));
        r |= file.Close();
    }
    GiveDigitizerLock();
    return r == 0 ? 0 : -8;
}

bool LoadImageSequenceFile() {
    CParamFileStream file;
    if (file.Open(kImageLoadFile, 1) != 0)
        return false;
    ImageSequenceState s = GetImageSequenceState();
    uint32_t stamp = 0, type = 0, first = 0, last = 0, current = 0, digits = 0;
    bool ok = file.ReadUInt(&stamp) == 0 &&
              (stamp == kImageLoadStamp || stamp == kImageLoadStampFileType || stamp == kImageLoadStampOld) &&
              file.ReadUInt(&type) == 0 && ReadText(file, s.directory) && ReadText(file, s.prefix);
    if (ok && stamp == kImageLoadStamp) {
        ok = ReadText(file, s.extension);
    } else if (ok && stamp == kImageLoadStampFileType) {
        std::string mime;
        ok = ReadText(file, mime);
        if (!FindEncoderExtension(mime.c_str(), s.extension))
            s.extension = "BMP";
    } else {
        s.extension = "BMP";
    }
    ok = ok && file.ReadUInt(&first) == 0 && file.ReadUInt(&last) == 0 && file.ReadUInt(&current) == 0 &&
         file.ReadUInt(&digits) == 0;
    file.Close();
    if (!ok)
        return false;
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    const bool memory = d.seq.memorySource;
    d.seq = s;
    d.seq.type = int32_t(type);
    d.seq.first = int32_t(first);
    d.seq.last = int32_t(last);
    d.seq.current = int32_t(current);
    d.seq.digits = int32_t(digits);
    d.seq.memorySource = memory;
    d.listingOpen = false;
    return true;
}

bool FindEncoderExtension(const char* mimeType, std::string& extension) {
    struct Encoder {
        const char* mime;
        const char* extensions;
    };
    static const Encoder kEncoders[] = {{"image/bmp", "*.BMP;*.DIB;*.RLE"},
                                        {"image/jpeg", "*.JPG;*.JPEG;*.JPE;*.JFIF"},
                                        {"image/png", "*.PNG"}};
    for (const Encoder& e : kEncoders) {
        if (!mimeType || std::strcmp(mimeType, e.mime) != 0)
            continue;
        const std::string list = e.extensions;
        const size_t dot = list.find('.');
        if (dot == std::string::npos) {
            extension = list;
        } else {
            const size_t semi = list.find(';', dot);
            extension = list.substr(dot + 1, semi == std::string::npos ? std::string::npos : semi - dot - 1);
        }
        return true;
    }
    return false;
}

namespace {

// Gives an image from a file the product's acquisition window on the camera, its rows, and
// cleared pixels, as an acquisition would.
void PrepareFileImage(CImage& image, const char* name, CCcdDriver* driver, int productHandle,
                      CImagingParams& params) {
    CProduct* product = AcqFindProductByHandle(productHandle);
    AcqGetProductImagingParams(product, &params);
    ReleaseProduct(product);
    ClampToCameraWindow(driver, params.AcquisitionWindow);
    image.SetName(name);
    image.SetImagingParams(params);
    image.m_driver = driver;
    image.rowBytes = DriverGetWindowWidth(driver, params.AcquisitionWindow);
    image.m_statusCode = static_cast<uint8_t>(ImageResultNotInspected);
    const int16_t* window = params.AcquisitionWindow;
    DriverFillRowTable(driver, window, image.GetPlaneRows(PLANE_GREY), image.GetPlaneBuffer(PLANE_GREY));
    if (image.IsColor())
        for (int plane : {PLANE_RED, PLANE_GREEN, PLANE_BLUE})
            DriverFillRowTable(driver, window, image.GetPlaneRows(plane), image.GetPlaneBuffer(plane));
    if (uint8_t* grey = image.GetPlaneBuffer(PLANE_GREY); grey && image.totalBytes > 0)
        std::memset(grey, 0, size_t(image.totalBytes));
}

} // namespace

bool LoadNextSequenceImage(const char* name, CImage& image, int productHandle, int mode, bool resync) {
    const ImageSequenceState s = GetImageSequenceState();
    const std::string given = name ? name : "";
    std::string file;
    if (s.type != 0) {
        if (!FindRelativeFile(given, mode, resync, file))
            return false;
    } else {
        int32_t number = s.current;
        if (!given.empty()) {
            const size_t dot = given.rfind('.');
            number = 0;
            if (dot != std::string::npos && s.digits >= 0 && dot >= size_t(s.digits))
                number = int32_t(
                    std::strtol(given.substr(dot - size_t(s.digits), size_t(s.digits)).c_str(), nullptr, 10));
        }
        if (number < 0 || number < s.first || number > s.last)
            return false;
        if (mode == 0)
            number = number - 1 < s.first ? s.last : number - 1;
        else if (mode == 2)
            number = number + 1 > s.last ? s.first : number + 1;
        file = NumberedName(s, number);
        if (resync) {
            std::lock_guard<std::mutex> guard(D().m);
            D().seq.current = number;
        }
    }
    CImagingParams params;
    CCcdDriver* driver = GetCurrentCameraDriver();
    PrepareFileImage(image, file.c_str(), driver, productHandle, params);
    return DecodeFileIntoImage(file.c_str(), image, params.AcquisitionWindow) == 0;
}

bool LoadFlashImageFile(const char* name, CImage& image, int productHandle, int, bool) {
    // Only the camera's own flash: a client never names a host file.
    CZorIFStream in;
    if (!name || !*name || !in.Open(name))
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[16384];
    for (;;) {
        in.ReadBlock(chunk, int(sizeof chunk));
        const int got = in.GetLastCount();
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > size_t(kFlashImageFileMaxBytes))
            return false;
    }
    in.Close();
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (!driver)
        return false;
    DecodedImageFile file;
    std::string message;
    if (DecodeResult(DecodeImageMemory(bytes.data(), bytes.size(), file, &message), name, message) != 0)
        return false;
    CImagingParams params;
    PrepareFileImage(image, name, driver, productHandle, params);
    return CopyDecodedFile(file, driver, image, params.AcquisitionWindow) == 0;
}

int ImageSequenceCommand(TMState& session) {
    CZorIStream* in = session.request;
    CMsgStream* out = session.reply;
    const char letter = static_cast<char>(StreamReadByte(in));
    Digitizer& d = D();
    auto apply = [](const ImageSequenceState& s) {
        SetImageSequence(s.type, s.directory, s.prefix, s.extension, s.first, s.current, s.last, s.digits);
    };
    switch (letter) {
    case 'D':
    case 'P':
    case 'T': {
        char text[kTextField + 1] = {};
        if (StreamReadUntil(in, text, sizeof text, '\r') < 0 || !TakeDigitizerLock(2000))
            return 1;
        ImageSequenceState s = GetImageSequenceState();
        (letter == 'D' ? s.directory : letter == 'P' ? s.prefix : s.extension) = text;
        s.current = -1;
        apply(s);
        GiveDigitizerLock();
        return 0;
    }
    case 'N': {
        uint16_t v[5];
        for (uint16_t& x : v)
            x = StreamReadUShort(in);
        if (!TakeDigitizerLock(2000))
            return 1;
        ImageSequenceState s = GetImageSequenceState();
        SetImageSequence(v[0], s.directory, s.prefix, s.extension, v[1], v[2], v[3], v[4]);
        s = GetImageSequenceState();
        std::unique_lock<std::mutex> profileGuard(d.profileM);
        if (CProfile* profile = d.profile) {
            profile->WriteInt(kSection, "Sequence Type", s.type);
            profile->WriteString(kSection, "Directory", s.directory.c_str());
            profile->WriteString(kSection, "Prefix", s.prefix.c_str());
            profile->WriteString(kSection, "Extension", s.extension.c_str());
            profile->WriteInt(kSection, "First Number", s.first);
            profile->WriteInt(kSection, "Current Number", s.current);
            profile->WriteInt(kSection, "Last Number", s.last);
            profile->WriteInt(kSection, "FileDigits", s.digits);
            profile->DeleteKey(kSection, "FileType");
        }
        profileGuard.unlock();
        GiveDigitizerLock();
        return 0;
    }
    case 'Q': {
        if (!TakeDigitizerLock(2000))
            return 1;
        const ImageSequenceState s = GetImageSequenceState();
        GiveDigitizerLock();
        StreamWriteString(out, s.directory.c_str());
        MsgStreamSendReply(out, session.peer, 2000);
        StreamWriteString(out, s.prefix.c_str());
        MsgStreamSendReply(out, session.peer, 2000);
        for (int32_t v : {s.type, s.first, s.current, s.last, s.digits})
            StreamWriteInt(out, v);
        MsgStreamSendReply(out, session.peer, 2000);
        StreamWriteString(out, s.extension.c_str());
        MsgStreamSendReply(out, session.peer, 2000);
        return 0;
    }
    case 'S':
        SaveImageSequenceFile();
        return 0;
    default:
        return 1;
    }
}

std::string PrefilledPathForTest() {
    return PrefilledPath();
}

void ForgetPrefilledSlotForTest() {
    Prefill& pf = ThePrefill();
    std::lock_guard<std::mutex> guard(pf.m);
    pf.valid = false;
}

std::string ReadAheadPathForTest() {
    const std::string next = PeekSequenceFileName(0);
    if (!next.empty() && PrefilledPath() == next)
        return next;
    ReadAhead& ra = TheReadAhead();
    std::lock_guard<std::mutex> guard(ra.m);
    for (const AheadFile& f : ra.files)
        if (f.valid && f.path == next)
            return f.path;
    return "";
}

void ResetDigitizerForTest() {
    {
        ReadAhead& ra = TheReadAhead();
        std::lock_guard<std::mutex> guard(ra.m);
        for (AheadFile& f : ra.files)
            f.valid = false;
    }
    ForgetPrefilledSlotForTest();
    Digitizer& d = D();
    std::lock_guard<std::mutex> guard(d.m);
    d.seq = ImageSequenceState();
    d.listingOpen = false;
    d.listing.clear();
    d.memoryImage.clear();
    d.memoryPlanes = 0;
    std::lock_guard<std::mutex> profileGuard(d.profileM);
    d.profile = nullptr;
}
