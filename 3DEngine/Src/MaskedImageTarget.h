// Which file of the shared temporary folder holds a colour image combined with its mask.
#pragma once

#include <mutex>
#include <string>

// "<folder>_<stem>.bmp" for the first pair of colour image and mask of this run that has that
// stem; a pair after it whose colour image has the same stem ("a.png" beside "a.jpg") would
// overwrite a file that another texture is still to read, so it takes "<folder>_<stem>~2.bmp"
// (then "~3", and so on, past every name a pair of this run holds). A pair keeps its file for
// the whole run. While the object lives, no other thread makes the same pair's file. Any thread.
class MaskedImageTarget {
public:
    MaskedImageTarget(const std::wstring& folder, const std::wstring& stem, const std::wstring& imagePath,
                      const std::wstring& maskPath);
    MaskedImageTarget(const MaskedImageTarget&) = delete;
    MaskedImageTarget& operator=(const MaskedImageTarget&) = delete;

    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
    std::unique_lock<std::mutex> m_making;
};
