/*
 * Loads an image file into memory, recognises its format from the first bytes and passes it to the
 * matching decoder. Reading and decoding are separate steps, so bytes already in memory take the
 * same path as a file. One file entry point keeps its read buffer per thread and leaves the rows
 * in the result's own memory; the other fills the caller's buffer, where the rows of a BMP may
 * stay.
 */
#include "platform/imagefile/image_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The largest legitimate file is a 32-bit BMP at the pixel limit; anything
// longer is not read into memory at all.
constexpr long kMaxFileBytes = long(kImageFileMaxPixels) * 4 + (1L << 20);

// A read buffer larger than this is given back after the file.
constexpr size_t kKeptReadBuffer = size_t(16) << 20;

void SetMessage(std::string* message, const char* text) {
    if (message)
        *message = text;
}

} // namespace

// Each signature test checks the length first, so short or null input falls through to the final
// refusal.
int DecodeImageMemory(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    out.Reset();
    if (data && size >= 2 && data[0] == 'B' && data[1] == 'M')
        return DecodeBmp(data, size, out, message);
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data && size >= 8 && std::memcmp(data, kPngSignature, 8) == 0)
        return DecodePng(data, size, out, message);
    if (data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return DecodeJpeg(data, size, out, message);
    SetMessage(message, "not a BMP, PNG or JPEG file");
    return IMAGE_FILE_UNREADABLE;
}

namespace {

// The whole file into `bytes`.
int ReadWholeFile(const char* path, std::vector<uint8_t>& bytes, std::string* message,
                  struct stat* opened = nullptr) {
    const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        SetMessage(message, "cannot open the file");
        return IMAGE_FILE_UNREADABLE;
    }
    struct stat st;
    // Asks the open descriptor, not the path, so size and status belong to the file being read
    // even if the path is replaced meanwhile.
    const bool known = fstat(fd, &st) == 0;
    if (!known || st.st_size > kMaxFileBytes) {
        close(fd);
        SetMessage(message, known ? "file too large" : "cannot read the file");
        return IMAGE_FILE_UNREADABLE;
    }
    if (opened)
        *opened = st;
    const size_t size = size_t(st.st_size);
    bytes.resize(size);
    size_t got = 0;
    // read may deliver less than asked or be interrupted by a signal. A return of 0 before `size`
    // bytes means the file shrank, and the count check below refuses it.
    while (got < size) {
        const ssize_t r = read(fd, bytes.data() + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    close(fd);
    if (got != size) {
        SetMessage(message, "cannot read the file");
        return IMAGE_FILE_UNREADABLE;
    }
    return IMAGE_FILE_OK;
}

} // namespace

int DecodeImageFile(const char* path, DecodedImageFile& out, std::string* message) {
    out.Reset();
    // One buffer per thread: a sequence of files of one size reads without allocating.
    thread_local std::vector<uint8_t> bytes;
    int rc = ReadWholeFile(path, bytes, message);
    if (rc == IMAGE_FILE_OK)
        rc = DecodeImageMemory(bytes.data(), bytes.size(), out, message);
    // Swapping with an empty vector releases the memory, which clear() would not. It happens after
    // failures too, and the decoded rows do not depend on this buffer.
    if (bytes.capacity() > kKeptReadBuffer)
        std::vector<uint8_t>().swap(bytes);
    return rc;
}

int ReadImageFileInPlace(const char* path, std::vector<uint8_t>& bytes, DecodedImageFile& out,
                         std::string* message, struct stat* opened) {
    out.Reset();
    const int rc = ReadWholeFile(path, bytes, message, opened);
    if (rc != IMAGE_FILE_OK)
        return rc;
    // Only a BMP can be used where it lies; PNG and JPEG are decoded into out.pixels, and Row()
    // hides the difference.
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
        return DecodeBmpInPlace(bytes.data(), bytes.size(), out, message);
    return DecodeImageMemory(bytes.data(), bytes.size(), out, message);
}
