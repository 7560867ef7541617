// The program's in-memory image: 8-bit BGRA pixels with a transparency flag and a resolution,
// read from and written to image files. A value type: copies share the pixel buffer.
#pragma once

#include <opencv2/core/mat.hpp>

#include <string>
#include <vector>

class MImage {
public:
    // The most pixels an image may have (1 GiB of BGRA); larger ones count as out of memory,
    // so that a hostile header cannot make the program allocate what it announces.
    static constexpr long long kMaxPixels = 1LL << 28;

    // The empty image: not transparent, no resolution (-1), no pixels.
    MImage();
    // Load(path, bottom-up rows, working RGB target, embedded profiles compared); the empty
    // image when that fails.
    explicit MImage(const std::wstring& path);

    // topDown: row 0 is the top row (else the bottom one, the files' own order). srgbTarget:
    // convert into the sRGB profile, else into the working RGB profile. keepEmbeddedProfile:
    // convert only what must be (CMYK without a profile). On failure false, and the pixels
    // may be empty or partly filled. Any thread.
    bool Load(const std::wstring& path, bool topDown, bool srgbTarget, bool keepEmbeddedProfile);
    // Rows bottom-up; the folder is created. JPEG is written at 24 bits, PSD and GIF names get
    // BMP data; the working RGB profile is attached.
    bool Save(const std::wstring& path);
    // Uncompressed 32-bit BMP only; false for anything the file does not hold.
    bool ReadBmp32(const std::wstring& path, bool topDown);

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
    void Release() { m_pixels.release(); }

private:
    bool m_transparent = false;
    int m_dotsPerMeterX = -1;
    int m_dotsPerMeterY = -1;
    cv::Mat m_pixels;
};

// A deep CV_8UC4 copy: four-channel matrices of another depth are converted (scale 1); an
// 8-bit matrix with another channel count throws cv::Exception.
cv::Mat ToRGBA8(const cv::Mat& source);

// The first alpha channel name of a Photoshop resource block (0x03EE) in the file; empty when
// there is none.
std::string ReadFirstAlphaChannelName(const std::string& utf8Path);

// Starts the image-file library and installs the matrices' allocator; reads the resources
// folder's "empty.tif" once. Start-up, main thread.
bool InitImageLibrary();

// Shows "Out of memory": on the main thread at once, from a worker through the main thread's
// message queue.
void ReportOutOfMemory();
