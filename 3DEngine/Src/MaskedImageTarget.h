// Which file of this process's temporary folder holds a colour image combined with its mask,
// and whether the file made earlier in this run still shows the pair as it is now.
#pragma once

#include "QzFolderFile.h"

#include <cstdint>
#include <mutex>
#include <string>

// What tells one state of an image file from another: a file replaced or rewritten differs
// in one of these.
struct MaskedImageSource {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t sizeBytes = 0;
    int64_t modifiedNs = 0;

    // False when path names no file (a link is followed, as the image is read through it).
    bool Read(const std::wstring& path);
    bool operator==(const MaskedImageSource& other) const;
};

// "_<stem>.bmp" for the first pair of colour image and mask of this run that has that stem;
// a pair after it whose colour image has the same stem ("a.png" beside "a.jpg", or another
// environment's) would overwrite a file that another texture is still to read, so it takes
// "_<stem>~2.bmp" (then "~3", and so on, past every name a pair of this run holds). A pair
// keeps its name for the whole run. While the object lives, no other thread makes the same
// pair's file. Any thread.
class MaskedImageTarget {
public:
    // The record a run keeps of one pair.
    struct Claim;

    MaskedImageTarget(const std::string& stem, const std::wstring& imagePath, const std::wstring& maskPath);
    MaskedImageTarget(const MaskedImageTarget&) = delete;
    MaskedImageTarget& operator=(const MaskedImageTarget&) = delete;

    // The file's name in the folder, one plain component.
    const std::string& Name() const { return m_name; }
    // Where the file is written before it is renamed into place; the pair's own.
    const std::string& PartialName() const { return m_partialName; }
    // True when the pair's file was made from image and mask as they are now and is still
    // the file made then (folder: where it lies, ending in '/').
    bool IsCurrent(const std::string& folder, const MaskedImageSource& image, const MaskedImageSource& mask) const;
    // The file made from image and mask as they were read.
    void Made(const MaskedImageSource& image, const MaskedImageSource& mask, const qz::FileIdentity& file);

private:
    Claim& m_claim;
    std::string m_name;
    std::string m_partialName;
    std::unique_lock<std::mutex> m_making;
};
