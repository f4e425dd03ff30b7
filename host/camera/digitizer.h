#pragma once
// The image-file digitizer: plays the camera sensor. Each acquisition handed to
// the emulated camera is served by the "Digitizing Emulator" thread, which takes
// the next file of the configured sequence (or the image held in memory),
// decodes it and writes its pixels into the image slot in the current driver's
// row layout, then queues the slot for inspection.

#include <cstdint>
#include <string>

class CImage;
class CProfile;
struct TMState;

constexpr uint32_t kImageLoadStamp = 0x20060508;
constexpr uint32_t kImageLoadStampFileType = 0x20050107;
constexpr uint32_t kImageLoadStampOld = 0x20040528;
constexpr const char* kImageLoadFile = "SYS_IMAGELOAD.def";

// Results of decoding a file into an image.
enum : int {
    DigitizerNoDriver = -1,
    DigitizerCannotDecode = 245, // the file cannot be opened or decoded
    DigitizerBadPixelFormat = 250,
};

struct ImageSequenceState {
    int32_t type = 0; // 0 numbered files, 1 folder listing
    std::string directory;
    std::string prefix;
    std::string extension;
    int32_t first = 0;
    int32_t last = 0;
    int32_t current = 0;
    int32_t digits = 3;
    bool memorySource = false;
};

// Start-up: lock, event, save hook, "SYS_IMAGELOAD.def", the thread.
void StartDigitizerEmulator();
void SetImageSequence(int32_t type, const std::string& directory, const std::string& prefix,
                      const std::string& extension, int32_t first, int32_t current, int32_t last,
                      int32_t digits);
ImageSequenceState GetImageSequenceState();
// Where "Current Number" is written back; the application's profile unless set.
// It follows the sequence within half a second.
void SetDigitizerProfile(CProfile* profile);
// Writes a "Current Number" not yet written (the clean stop).
void FlushImageSequenceProfile();
int SaveImageSequenceFile();
bool LoadImageSequenceFile();
int SetDigitizerImageFromSlot(int slot);
bool LoadNextSequenceImage(const char* name, CImage& image, int productHandle, int mode, bool resync);
// An image file on the camera's flash decoded into the image, as the next image of the product.
constexpr int32_t kFlashImageFileMaxBytes = 8 << 20;
bool LoadFlashImageFile(const char* name, CImage& image, int productHandle, int mode, bool resync);
// The 'L' command group of the system terminal; the status to answer.
int ImageSequenceCommand(TMState& session);
bool FindEncoderExtension(const char* mimeType, std::string& extension);

// One acquisition cycle's image: the next file (or the memory image) into the slot.
// The decoding result (0, -1, 245, 250; -12 memory image missing).
int ProduceImageInSlot(int slot, const int16_t window[4]);
// The next file name of the sequence; advances it.
std::string NextSequenceFileName();
int DecodeFileIntoImage(const char* path, CImage& image, const int16_t window[4]);

// Tests: settings back to their initial values, listing closed.
void ResetDigitizerForTest();
// The next file as the digitizer holds it ahead (read, or already in the prepared slot), empty
// when none.
std::string ReadAheadPathForTest();
// The file waiting in the slot prepared for the next trigger, empty when none.
std::string PrefilledPathForTest();
// Forgets the slot filled ahead (a test wrote into it).
void ForgetPrefilledSlotForTest();
