// The program's in-memory image: 8-bit BGRA pixels with a transparency flag and a resolution,
// read from and written to image files. A value type: copies share the pixel buffer.
#pragma once

#include "QzFolderFile.h"

#include <opencv2/core/mat.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A share of the budget of decoded image pixels that image-file loads hold at once, across
// threads: many small files that announce large images cannot together exhaust memory. The
// share goes back when the last image holding it lets it go (a texture's, once it is in GL).
class ImagePixelReservation {
public:
    // A quarter of the memory the process may have, in BGRA pixels, unless set.
    static long long BudgetPixels();
    // pixels 0 or less: back to the figure from memory.
    static void SetBudgetPixels(long long pixels);

    // Null when pixels would take the budget past BudgetPixels(). Any thread.
    static std::shared_ptr<const ImagePixelReservation> Reserve(long long pixels);
    static long long PixelsInUse();
    // Counts the shares of decoded pixels given back (and address-space shares under a limit);
    // a load that found the budget full can be tried again once this has moved.
    static long long Returns();

    ~ImagePixelReservation();
    ImagePixelReservation(const ImagePixelReservation&) = delete;
    ImagePixelReservation& operator=(const ImagePixelReservation&) = delete;
    long long GetPixels() const { return m_pixels; }
    // The pixels were decoded: giving them back counts as a return. A load that failed gives
    // back what it never used, and the loads waiting would only fail again.
    void MarkFilled() const { m_filled = true; }

private:
    explicit ImagePixelReservation(long long pixels) : m_pixels(pixels) {}
    long long m_pixels;
    mutable std::atomic<bool> m_filled{false};
};

// Under an address-space limit, the address space that decoded images and the GL copies of
// textures take: the driver keeps each texture's levels in this process, beside the
// program's own footprint. A share is made for a decode and shrinks to its texture's GL copy
// once that is made; the copy's share goes back with the texture.
class ImageAddressReservation {
public:
    // True under an address-space limit, or with a budget set.
    static bool Bounded();
    // The limit less what the program maps besides the shares (at least its expected
    // footprint) and headroom, read now; no bound without a limit.
    static long long BudgetBytes();
    // bytes 0 or less: back to the figure from the limit.
    static void SetBudgetBytes(long long bytes);
    static long long BytesInUse();
    // What the GL copies of live textures hold: it comes back only when they are released.
    static long long BytesInDevice();
    // Counts the times GL copies were released or decoded images given back undrawn: memory
    // that a texture refused for lack of it may now find.
    static long long MemoryReturns();
    static void NoteMemoryReturned();

    // Null when the bytes would take the use past the budget. Any thread.
    static std::shared_ptr<ImageAddressReservation> Reserve(long long imageBytes, long long deviceBytes);

    ~ImageAddressReservation();
    ImageAddressReservation(const ImageAddressReservation&) = delete;
    ImageAddressReservation& operator=(const ImageAddressReservation&) = delete;
    // Gives back image bytes down to keepBytes (a decode's working copy once it is done).
    void ShrinkImageBytes(long long keepBytes);
    // The GL copy is made: only its share stays, and it counts as the device's.
    void MoveToDevice();
    // As ImagePixelReservation::MarkFilled.
    void MarkFilled() { m_filled = true; }
    long long GetImageBytes() const { return m_imageBytes.load(); }
    long long GetDeviceBytes() const { return m_deviceBytes; }

private:
    ImageAddressReservation(long long imageBytes, long long deviceBytes)
        : m_imageBytes(imageBytes), m_deviceBytes(deviceBytes)
    {
    }
    std::atomic<long long> m_imageBytes;
    long long m_deviceBytes;
    bool m_inDevice = false;
    std::atomic<bool> m_filled{false};
};

class MImage {
public:
    // The empty image: not transparent, no resolution (-1), no pixels.
    MImage();
    // Load(path, bottom-up rows, working RGB target, embedded profiles compared); the empty
    // image when that fails.
    explicit MImage(const std::wstring& path);

    // topDown: row 0 is the top row (else the bottom one, the files' own order). srgbTarget:
    // convert into the sRGB profile, else into the working RGB profile. keepEmbeddedProfile:
    // convert only what must be (CMYK without a profile). Only a regular file is read (a
    // folder, FIFO, socket or device is refused without blocking). The announced size is
    // reserved from the pixel budget before decoding and held until the pixels are let go;
    // under an address-space limit its address space too, with its GL copy's when the
    // ImageLogName asks for one. An image larger than the whole budget is refused with a log
    // line; one that memory cannot hold is refused as out of memory. One that would fit
    // once other images give their shares back fails without decoding: under an ImageLogName
    // that asks to wait (a texture's), it is marked as waiting for the budget and logs no
    // refusal; otherwise it is refused. On failure false, and the pixels may be empty or
    // partly filled. Any thread.
    bool Load(const std::wstring& path, bool topDown, bool srgbTarget, bool keepEmbeddedProfile);
    // Load of a file this program wrote (identity from its write), mapped instead of read
    // while it is still that file: fresh memory is costly and the file is in the page cache.
    bool LoadWrittenFile(const std::wstring& path, const qz::FileIdentity& identity, bool topDown, bool srgbTarget,
                         bool keepEmbeddedProfile);
    // Rows bottom-up; the folder is created. JPEG is written at 24 bits, PSD and GIF names get
    // BMP data; the working RGB profile is attached.
    bool Save(const std::wstring& path);
    // As Save of a ".bmp" name, written through fd (left open) from where it stands: for a file
    // the caller made, so that no name is opened or made here.
    bool SaveBmp(int fd);
    // Uncompressed 32-bit BMP only; false for anything the file does not hold, or when it is
    // no regular file. Alpha bytes that are all 0 make the picture opaque, unless kept.
    bool ReadBmp32(const std::wstring& path, bool topDown);
    bool ReadBmp32(const unsigned char* data, std::size_t size, bool topDown);

    // For the loads that follow: a 32-bit BMP whose alpha bytes are all 0 stays fully clear,
    // as a colour image combined with a mask that is clear everywhere must.
    void KeepZeroBmpAlpha(bool keep) { m_keepZeroAlpha = keep; }

    // A width by height matrix; pixels of the same size are kept. False with "Out of memory"
    // shown when it cannot be had, false without a message for a size below 1.
    bool Create(int width, int height);
    // A copy of width * height packed pixels, or all bytes 0 when pixels is null.
    bool CreateFromPixels(int width, int height, const void* pixels);
    // A fresh copy of the pixels with the same flag and resolution; the empty image (with
    // "Out of memory") when it cannot be had.
    MImage CloneRGBA8() const;
    // Reverses the rows in place; false for an image without pixels.
    bool FlipVertical();
    // The mip levels below this image's size, each half the one above (rounded down, at least
    // 1), averaged in linear light, down to 1 by 1; this image is not changed.
    void BuildMipChain(std::vector<MImage>& levels) const;

    // Shares the pixels.
    cv::Mat GetMat() const { return m_pixels; }
    bool HasPixels() const { return !m_pixels.empty(); }
    // The address-space share of an image read from a file under a limit; else null.
    const std::shared_ptr<ImageAddressReservation>& GetAddressReservation() const { return m_address; }
    int GetWidth() const { return m_pixels.cols; }
    int GetHeight() const { return m_pixels.rows; }
    bool IsTransparent() const { return m_transparent; }
    void SetTransparent(bool transparent) { m_transparent = transparent; }
    int GetDotsPerMeterX() const { return m_dotsPerMeterX; }
    int GetDotsPerMeterY() const { return m_dotsPerMeterY; }
    void SetDotsPerMeter(int x, int y)
    {
        m_dotsPerMeterX = x;
        m_dotsPerMeterY = y;
    }
    void Release()
    {
        m_pixels.release();
        m_reservation.reset();
        m_address.reset();
    }

private:
    // Passes decoded on; the shares of decoded pixels count as returns once they go.
    bool MarkFilled(bool decoded);
    bool Decode(const std::string& utf8Path, const unsigned char* data, std::size_t size, bool topDown,
                bool srgbTarget, bool keepEmbeddedProfile);
    // The pixels of a TIFF of CMYK inks and extra samples, which the image library refuses:
    // inks as 8-bit CMYK pixels, the first extra sample, when it is alpha, into alpha (else
    // alpha stays empty).
    bool ReadTiffInks(const unsigned char* data, std::size_t size, bool topDown, cv::Mat& alpha);

    bool m_transparent = false;
    bool m_keepZeroAlpha = false;
    int m_dotsPerMeterX = -1;
    int m_dotsPerMeterY = -1;
    cv::Mat m_pixels;
    // Shared by the copies that share the pixels; empty for images not read from a file.
    std::shared_ptr<const ImagePixelReservation> m_reservation;
    std::shared_ptr<ImageAddressReservation> m_address;
};

// A deep CV_8UC4 copy: four-channel matrices of another depth are converted (scale 1); an
// 8-bit matrix with another channel count throws cv::Exception.
cv::Mat ToRGBA8(const cv::Mat& source);

// The first alpha channel name of a Photoshop resource block (0x03EE) in the file; empty when
// there is none or it is no regular file.
std::string ReadFirstAlphaChannelName(const std::string& utf8Path);
std::string ReadFirstAlphaChannelName(const unsigned char* data, std::size_t size);

// The whole of a regular file, read through one descriptor opened without blocking: false
// for a folder, FIFO, socket or device, before anything is read. Any thread.
bool ReadRegularImageFile(const std::string& utf8Path, std::vector<unsigned char>& bytes);

// A file an image load refuses gets one log line saying why, shown at the default level; it
// names the file by its path. While an ImageLogName lives, the loads of its thread name their
// file by it instead: a texture record loads its file under the texture's name.
class ImageLogName {
public:
    // The lines say "<kind> '<name>'", the name printed with its control characters escaped.
    ImageLogName(const char* kind, const std::wstring& name);
    ~ImageLogName();
    ImageLogName(const ImageLogName&) = delete;
    ImageLogName& operator=(const ImageLogName&) = delete;

    const std::string& Subject() const { return m_subject; }
    // True when a load refused its file while this lived, or Refuse was called.
    bool Refused() const { return m_refused; }
    // Loads under this name that find the pixel budget full wait for it instead of refusing:
    // the caller tries again once shares are back (ImagePixelReservation::Returns).
    void WaitForBudget() { m_waitForBudget = true; }
    // True when a load under this name, or a name inside it, found the budget full.
    bool WaitsForBudget() const { return m_waitsForBudget; }
    // Loads under this name reserve, beside their pixels, what the GL copy of a texture of
    // them takes: scaled down to maxSide (0: no limit known), with mipmaps or not.
    void ReserveDeviceCopy(int maxSide, bool mipmaps)
    {
        m_deviceMaxSide = maxSide;
        m_deviceMipmaps = mipmaps;
        m_deviceCopy = true;
    }
    // The bytes that copy takes for an image of width by height pixels; 0 when none is asked.
    long long DeviceCopyBytes(long long width, long long height) const;
    // A refusal for lack of memory: the load may be tried again once memory is given back.
    bool OutOfMemory() const { return m_outOfMemory; }
    void MarkOutOfMemory();
    // Such refusals were told already: later ones are logged below the default level.
    void SetOutOfMemoryTold(bool told) { m_outOfMemoryTold = told; }
    bool OutOfMemoryTold() const;
    // Also marks the names around it, as MarkRefused does.
    void MarkWaitsForBudget();
    // True when this name or one around it waits for the budget.
    bool MayWaitForBudget() const;
    // Also marks the names around it: a load under another name (a texture's mask) refuses
    // the texture too.
    void MarkRefused();
    // The line for a refusal found outside the image load.
    void Refuse(const std::string& reason);
    // The innermost name of this thread's loads; null when there is none.
    static ImageLogName* Current();

private:
    std::string m_subject;
    ImageLogName* m_outer;
    bool m_refused = false;
    bool m_waitForBudget = false;
    bool m_waitsForBudget = false;
    bool m_deviceCopy = false;
    bool m_deviceMipmaps = false;
    int m_deviceMaxSide = 0;
    bool m_outOfMemory = false;
    bool m_outOfMemoryTold = false;
};

// True when the file's name is one of an image format the image library reads (by its
// extension, as the library itself tells formats by name). Any thread.
bool IsImageFileName(const std::string& utf8Path);

// Starts the image-file library and installs the matrices' allocator; reads the resources
// folder's "empty.tif" once. Start-up, main thread.
bool InitImageLibrary();

// Shows "Out of memory": on the main thread at once, from a worker through the main thread's
// message queue.
void ReportOutOfMemory();
