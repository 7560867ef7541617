/*
 * Gives each pair of image and mask paths a file name of its own and remembers what that file was
 * last made from. Constructing a target finds or adds the pair's claim under the table's lock,
 * then holds the claim's lock until the target is destroyed. In between, the holder can ask
 * IsCurrent and, after writing a new file, report it with Made for the next holder.
 */
#include "MaskedImageTarget.h"

#include "QzUnicode.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <utility>

bool MaskedImageSource::Read(const std::wstring& path)
{
    struct stat info;
    if (path.empty() || ::stat(wide2utf(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
    sizeBytes = static_cast<int64_t>(info.st_size);
    // Whole nanoseconds, so 2 s and 5 ns become 2000000005 and two writes within one second can
    // differ.
    modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool MaskedImageSource::operator==(const MaskedImageSource& other) const
{
    return device == other.device && inode == other.inode && sizeBytes == other.sizeBytes &&
           modifiedNs == other.modifiedNs;
}

struct MaskedImageTarget::Claim {
    std::string name;
    std::string partialName;
    std::mutex making;
    // Guarded by making.
    bool made = false;
    MaskedImageSource image;
    MaskedImageSource mask;
    qz::FileIdentity file;
};

namespace {

// One entry per pair a run combines. Never destroyed: a decode may still run while the
// program ends.
struct Claims {
    // Guards both containers. A claim's names are set under it and don't change afterwards.
    std::mutex mutex;
    std::map<std::pair<std::wstring, std::wstring>, std::unique_ptr<MaskedImageTarget::Claim>> byPair;
    std::set<std::string> taken;
};

Claims& AllClaims()
{
    static Claims* claims = new Claims();
    return *claims;
}

} // namespace

// The table's lock ends with the lambda, before the wait for the pair's own lock, so a slow pair
// doesn't hold up the others. A thread must not construct a second target for a pair it already
// holds, since the mutex is not recursive.
MaskedImageTarget::MaskedImageTarget(const std::string& stem, const std::wstring& imagePath,
                                     const std::wstring& maskPath)
    : m_claim([&]() -> Claim& {
          Claims& claims = AllClaims();
          std::lock_guard<std::mutex> lock(claims.mutex);
          // The lookup adds the entry at once, so the size used for the partial name already
          // counts it: the first pair gets partial-1.bmp. Entries are not removed, so no number
          // comes twice.
          std::unique_ptr<Claim>& claim = claims.byPair[{imagePath, maskPath}];
          if (!claim) {
              claim = std::make_unique<Claim>();
              claim->name = "_" + stem + ".bmp";
              // With "_a.bmp" and "_a~2.bmp" taken, stem "a" gets "_a~3.bmp", even if the second
              // name came from a stem "a~2".
              for (int n = 2; claims.taken.count(claim->name); ++n)
                  claim->name = "_" + stem + "~" + std::to_string(n) + ".bmp";
              claims.taken.insert(claim->name);
              // Short whatever the stem, so that it fits wherever the final name does.
              claim->partialName = "partial-" + std::to_string(claims.byPair.size()) + ".bmp";
          }
          return *claim;
      }()),
      m_name(m_claim.name), m_partialName(m_claim.partialName), m_making(m_claim.making)
{
}

bool MaskedImageTarget::IsCurrent(const std::string& folder, const MaskedImageSource& image,
                                  const MaskedImageSource& mask) const
{
    // The remembered values mean nothing until made is set. The file on disk is looked at last,
    // only when both sources match.
    return m_claim.made && m_claim.image == image && m_claim.mask == mask &&
           qz::IsSameRegularFile(folder + m_name, m_claim.file);
}

void MaskedImageTarget::Made(const MaskedImageSource& image, const MaskedImageSource& mask,
                             const qz::FileIdentity& file)
{
    m_claim.made = true;
    m_claim.image = image;
    m_claim.mask = mask;
    m_claim.file = file;
}
