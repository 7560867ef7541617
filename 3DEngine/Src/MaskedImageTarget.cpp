#include "MaskedImageTarget.h"

#include "TextFormat.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

namespace {

struct Claim {
    std::wstring path;
    std::mutex making;
};

// One entry per pair a run combines. Never destroyed: a decode may still run while the
// program ends.
struct Claims {
    std::mutex mutex;
    std::map<std::pair<std::wstring, std::wstring>, std::unique_ptr<Claim>> byPair;
    std::set<std::wstring> taken;
};

Claims& AllClaims()
{
    static Claims* claims = new Claims();
    return *claims;
}

Claim& ClaimFor(const std::wstring& folder, const std::wstring& stem, const std::wstring& imagePath,
                const std::wstring& maskPath)
{
    Claims& claims = AllClaims();
    std::lock_guard<std::mutex> lock(claims.mutex);
    std::unique_ptr<Claim>& claim = claims.byPair[{imagePath, maskPath}];
    if (!claim) {
        claim = std::make_unique<Claim>();
        claim->path = FormatW(L"%s_%s.bmp", folder, stem);
        for (int n = 2; claims.taken.count(claim->path); ++n)
            claim->path = FormatW(L"%s_%s~%d.bmp", folder, stem, n);
        claims.taken.insert(claim->path);
    }
    return *claim;
}

} // namespace

MaskedImageTarget::MaskedImageTarget(const std::wstring& folder, const std::wstring& stem,
                                     const std::wstring& imagePath, const std::wstring& maskPath)
{
    Claim& claim = ClaimFor(folder, stem, imagePath, maskPath);
    m_path = claim.path;
    m_making = std::unique_lock<std::mutex>(claim.making);
}
