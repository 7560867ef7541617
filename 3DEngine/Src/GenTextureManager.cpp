#include "GenTextureManager.h"

#include "MImage.h"
#include "MaskedImageTarget.h"
#include "MUniverse.h"
#include "Environment.h"

#include "CubeTextureInfo.h"
#include "GenTextureInfo.h"
#include "RenderDevice.h"

#include "ArchiveStreams.h"
#include "ArchiveString.h"
#include "FileSZ.h"
#include "IOUtils.h"
#include "TextConv.h"
#include "TextFormat.h"

#include "QzApp.h"

#include "QzFolderFile.h"
#include "QzProcessFolder.h"
#include "QzLog.h"
#include "QzThread.h"
#include "QzUnicode.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace {

constexpr int kLobeCount = 10;
// How often the main thread looks for a close request while images decode.
constexpr auto kBusyWaitSlice = std::chrono::milliseconds(20);
constexpr int kUnsupportedLogLevel = 3;
// Past this many names one line says the rest go untold: a forged package must not fill the
// log, nor the list of names told.
constexpr std::size_t kMaxToldUnsupported = 1000;
// Every texture of the section takes at least its name's length byte.
constexpr int64_t kSmallestTextureBytes = 1;

// The name as UTF-8 with A-Z lower-cased, as ToLowerW lower-cases it.
std::string KeyOf(const wchar_t* name)
{
    std::string key = wide2utf(name, std::wcslen(name));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// A table grows past seven eighths full.
constexpr std::size_t kCacheLoadEighths = 7;
constexpr std::size_t kSmallestCache = 16;

uint64_t HashKey(CGenTextureInfo::KeyView key)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char c : key.chars) {
        const char folded = key.ignoringCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        hash = (hash ^ static_cast<unsigned char>(folded)) * 1099511628211ull;
    }
    // The low bits pick the slot: every byte of the name must reach them.
    hash ^= hash >> 29;
    hash *= 0xbf58476d1ce4e5b9ull;
    return hash ^ (hash >> 32);
}

uint8_t TagOf(uint64_t hash)
{
    return static_cast<uint8_t>(0x80u | (hash >> 57));
}

float LobeAngle(float exponent)
{
    return std::acos(std::pow(0.5f, 1.0f / exponent));
}

} // namespace

CGenTextureManager::CGenTextureManager(CMUniverse* universe) : CManagerBase(universe), m_universe(universe) {}

CGenTextureManager::~CGenTextureManager()
{
    ReleaseAll();
}

std::size_t TextureCache::Next(std::size_t index) const
{
    while (index < m_capacity && !m_tags[index])
        ++index;
    return index < m_capacity ? index : m_capacity;
}

std::size_t TextureCache::Find(CGenTextureInfo::KeyView key) const
{
    if (m_size == 0)
        return m_capacity;
    const uint64_t hash = HashKey(key);
    const uint8_t tag = TagOf(hash);
    const std::size_t mask = m_capacity - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        if (!m_tags[i])
            return m_capacity;
        if (m_tags[i] == tag && CompareCacheKeys(m_slots[i]->GetCacheKey(), key) == 0)
            return i;
    }
}

void TextureCache::Place(Record record)
{
    const uint64_t hash = HashKey(record->GetCacheKey());
    const std::size_t mask = m_capacity - 1;
    std::size_t i = hash & mask;
    while (m_tags[i])
        i = (i + 1) & mask;
    m_tags[i] = TagOf(hash);
    m_slots[i] = std::move(record);
    ++m_size;
}

void TextureCache::Rebuild(std::size_t capacity)
{
    std::unique_ptr<uint8_t[]> tags = std::move(m_tags);
    std::unique_ptr<Record[]> slots = std::move(m_slots);
    const std::size_t old = m_capacity;
    m_tags = std::make_unique<uint8_t[]>(capacity);
    m_slots = std::make_unique<Record[]>(capacity);
    m_capacity = capacity;
    m_size = 0;
    for (std::size_t i = 0; i < old; ++i)
        if (tags[i] && slots[i])
            Place(std::move(slots[i]));
}

bool TextureCache::insert(Record record)
{
    if (!record || Find(record->GetCacheKey()) != m_capacity)
        return false;
    if ((m_size + 1) * 8 > m_capacity * kCacheLoadEighths)
        Rebuild(m_capacity ? 2 * m_capacity : kSmallestCache);
    Place(std::move(record));
    return true;
}

void TextureCache::clear()
{
    m_tags.reset();
    m_slots.reset();
    m_capacity = 0;
    m_size = 0;
}

bool CGenTextureManager::KeyOrder::operator()(const CGenTextureInfo* a, const CGenTextureInfo* b) const
{
    return CompareCacheKeys(a->GetCacheKey(), b->GetCacheKey()) < 0;
}

std::shared_ptr<CGenTextureInfo> CGenTextureManager::Cached(std::string_view key) const
{
    const auto found = m_textures.find(key);
    return found == m_textures.end() ? nullptr : *found;
}

std::shared_ptr<CGenTextureInfo> CGenTextureManager::MakeRecord(const std::wstring& name)
{
    return CreateTextureForFile(this, m_universe, m_universe ? m_universe->GetDevice() : nullptr, name);
}

std::shared_ptr<CGenTextureInfo> CGenTextureManager::FindTexture(const wchar_t* name)
{
    if (!name || !*name)
        return nullptr;
    return Cached(KeyOf(name));
}

std::shared_ptr<CGenTextureInfo> CGenTextureManager::LoadTexture(const wchar_t* name, bool)
{
    if (!name || !*name)
        return nullptr;
    const std::string key = KeyOf(name);
    const auto found = m_textures.find(key);
    if (found != m_textures.end()) {
        const std::shared_ptr<CGenTextureInfo>& record = *found;
        record->SetLoadRequested(true);
        if (!record->HasImage())
            Queue(*record);
        return record;
    }
    // Made for the lower-cased name, as the extension test does not mind case.
    std::shared_ptr<CGenTextureInfo> record = MakeRecord(name);
    if (!record) {
        // Else a style's picture in another format is simply missing, and nothing says why.
        if (!IsTextureFileName(name) && m_toldUnsupported.size() <= kMaxToldUnsupported &&
            m_toldUnsupported.insert(key).second && qz::GetLogLevel() >= kUnsupportedLogLevel) {
            const std::string line =
                m_toldUnsupported.size() > kMaxToldUnsupported
                    ? "more than " + std::to_string(kMaxToldUnsupported) +
                          " textures are of formats that are not read; the rest are not logged"
                    : "texture '" + qz::Printable(std::wstring(name)) +
                          "' is not loaded: textures are read from .jpg, .jpeg, .tga, .tgaz, .bmp, .bmpz, .tif, "
                          ".tiff and .png files only";
            qz::WriteLogRaw(line, "GenTextureManager", __LINE__, kUnsupportedLogLevel);
        }
        return nullptr;
    }
    record->SetFileName(name);
    record->SetCacheKey(CGenTextureInfo::CacheKey::IgnoringCase);
    m_textures.insert(record);
    record->SetLoadRequested(true);
    record->SetRole(CGenTextureInfo::kRolePlain);
    if (m_finalized)
        Queue(*record);
    return record;
}

void CGenTextureManager::Enqueue(CGenTextureInfo& record)
{
    if (record.IsQueued())
        return;
    record.SetQueued(true);
    ++m_queued;
}

std::vector<CGenTextureInfo*> CGenTextureManager::Pending() const
{
    std::vector<CGenTextureInfo*> queued;
    if (m_queued == 0)
        return queued;
    for (const auto& entry : m_textures)
        if (entry->IsQueued())
            queued.push_back(entry.get());
    return queued;
}

void CGenTextureManager::Queue(CGenTextureInfo& record)
{
    Enqueue(record);
    // Pending images load in a frame; between frames nothing else would bring one. In a frame
    // it does not ask: a record that never gets an image (a processed texture of a mode that
    // makes none) is asked for in every frame.
    if (m_universe && !m_universe->IsInFrame() && !m_universe->IsFrameRequested())
        m_universe->RequestFrame();
}

bool CGenTextureManager::ReadTextureSection(CFileSZ& file, const std::wstring& sceneFolder)
{
    ArchiveStreams in(&file, nullptr);
    int32_t count = 0;
    if (!ReadValue(in, count) || count < 0 || count > file.BytesLeft() / kSmallestTextureBytes)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        std::wstring name;
        ReadString(in, name);
        if (in.failed)
            return false;
        std::shared_ptr<CGenTextureInfo> record;
        if (StoredNamePath(name).empty()) {
            // Read past to stay in step, but neither cached nor given a path.
            record = MakeRecord(name);
            if (!record || !record->Load(in, false))
                return false;
            continue;
        }
        const auto found = m_textures.find(wide2utf(name));
        const bool made = found == m_textures.end();
        if (!made) {
            record = *found;
        } else {
            record = MakeRecord(name);
            // Its record follows without a length, so nothing after it can be found.
            if (!record)
                return false;
            record->SetFileName(name);
            record->SetCacheKey(CGenTextureInfo::CacheKey::Exact);
            m_textures.insert(record);
        }
        if (!record->Load(in, false)) {
            // One made here has no name of its own yet; it stays cached under the section's.
            if (made)
                record->SetFileName(std::wstring());
            return false;
        }
        // Named below the scene's Images folder, and kept inside the scene's folder: a missing
        // file leaves the path empty.
        const std::wstring path = FindFileBelow(sceneFolder, name, L"Images/");
        if (path.empty() && m_universe)
            m_universe->environment.TellMissing(name, sceneFolder + L"Images/");
        record->SetResolvedPath(path);
    }
    return true;
}

void CGenTextureManager::FinalizeTextures()
{
    std::vector<CGenTextureInfo*> now;
    for (const auto& entry : m_textures) {
        CGenTextureInfo& record = *entry;
        if (record.HasImage() || !record.IsLoadRequested())
            continue;
        if (m_loadAtOnce || record.GetLoadMode() == -1)
            now.push_back(&record);
        else
            Enqueue(record);
    }
    LoadImages(now);
    m_finalized = true;
}

void CGenTextureManager::LoadPending()
{
    // One that waited while a frame was drawn (a reload for new settings) had no batch to
    // note it; the frame's uploads may well have made room.
    if (m_imageWaits)
        CollectWaiting(ImagePixelReservation::Returns() - 1);
    CollectWaitingForMemory();
    // Those that waited are few; the pending records may be millions and are not listed.
    RecordSet again;
    if (m_imageWaits || (!m_waiting.empty() && ImagePixelReservation::Returns() != m_waitingSince)) {
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if (m_drawnFirst && !(*it)->IsWantedByDraw()) {
                ++it;
                continue;
            }
            again.insert(*it);
            it = m_waiting.erase(it);
        }
        m_drawnFirst = false;
    }
    if (!m_waitingForMemory.empty() && ImageAddressReservation::MemoryReturns() != m_memorySince) {
        again.insert(m_waitingForMemory.begin(), m_waitingForMemory.end());
        m_waitingForMemory.clear();
    }
    if (m_queued == 0 && again.empty())
        return;
    for (CGenTextureInfo* record : again)
        Enqueue(*record);
    LoadQueued();
}

bool CGenTextureManager::HasImagesToRetry() const
{
    if (m_imageWaits || (!m_waiting.empty() && ImagePixelReservation::Returns() != m_waitingSince))
        return true;
    if (!m_waitingForMemory.empty() && ImageAddressReservation::MemoryReturns() != m_memorySince)
        return true;
    if (m_memoryWaits && ImageAddressReservation::MemoryReturns() != m_memoryWaitsSince)
        return true;
    return CanGiveBackUndrawn();
}

void CGenTextureManager::ImageWaitsForMemory()
{
    // Memory given back since the failure counts, even before the failure is collected.
    const long long now = ImageAddressReservation::MemoryReturns();
    long long since = m_memoryWaitsSince.load();
    while (now < since && !m_memoryWaitsSince.compare_exchange_weak(since, now)) {
    }
    m_memoryWaits = true;
}

void CGenTextureManager::CollectWaitingForMemory()
{
    if (!m_memoryWaits.exchange(false))
        return;
    const bool waitedBefore = !m_waitingForMemory.empty();
    for (const auto& entry : m_textures)
        if (entry->IsWaitingForMemory())
            m_waitingForMemory.insert(entry.get());
    const long long since = m_memoryWaitsSince.exchange(LLONG_MAX);
    m_memorySince = waitedBefore ? std::min(m_memorySince, since) : since;
}

bool CGenTextureManager::CanGiveBackUndrawn() const
{
    if (m_waiting.empty() || ImagePixelReservation::Returns() != m_waitingSince)
        return false;
    // Only a texture that frames draw is worth the others' images.
    const bool drawnWaits = std::any_of(m_waiting.begin(), m_waiting.end(),
                                        [](const CGenTextureInfo* record) { return record->IsWantedByDraw(); });
    if (!drawnWaits)
        return false;
    return std::any_of(m_undrawn.begin(), m_undrawn.end(),
                       [](CGenTextureInfo* record) { return record->HoldsImageToUpload(); });
}

void CGenTextureManager::GiveBackUndrawn()
{
    if (!CanGiveBackUndrawn())
        return;
    for (CGenTextureInfo* record : m_undrawn)
        record->GiveBackImage();
    m_undrawn.clear();
    m_drawnFirst = true;
}

void CGenTextureManager::CollectWaiting(long long returns)
{
    if (!m_imageWaits.exchange(false))
        return;
    for (const auto& entry : m_textures)
        if (entry->IsWaitingForBudget())
            m_waiting.insert(entry.get());
    m_waitingSince = returns;
}

bool CGenTextureManager::FindWrittenFile(const std::wstring& path, qz::FileIdentity& identity)
{
    // The loads only read the list; packages add to it on the main thread between them.
    return m_universe && m_universe->environment.FindUnpackedFile(path, identity);
}

void CGenTextureManager::LoadImages(const std::vector<CGenTextureInfo*>& records)
{
    if (!records.empty())
        LoadEach(records.size(), [&records](std::size_t i) { records[i]->LoadImage(true); });
}

void CGenTextureManager::LoadQueued()
{
    if (m_queued == 0)
        return;
    // The loads go over the cache's table: a list of millions would be held besides it.
    const std::size_t slots = m_textures.Slots();
    LoadEach(slots, [this](std::size_t i) {
        if (CGenTextureInfo* record = m_textures.InSlot(i); record && record->IsQueued())
            record->LoadImage(true);
    });
    ClearPending();
}

void CGenTextureManager::LoadEach(std::size_t count, const std::function<void(std::size_t)>& load)
{
    // Read before the loads: a share given back while they run is a reason to try again.
    const long long returns = ImagePixelReservation::Returns();
    LoadImagesNow(count, load);
    CollectWaiting(returns);
    CollectWaitingForMemory();
    if (m_imagesChanged.exchange(false) && m_universe)
        m_universe->RequestFrame();
}

void CGenTextureManager::ImageChanged(CGenTextureInfo& record)
{
    if (!IsMainThread()) {
        m_imagesChanged = true;
        return;
    }
    if (!m_universe)
        return;
    if (m_universe->IsInFrame()) {
        // One that changed in the frame before as well changes in every frame (a record bound
        // as colour in one section and as linear data in another): another frame would not
        // settle it.
        const bool everyFrame = m_changedLastFrame.count(&record) != 0;
        m_changedThisFrame.insert(&record);
        if (everyFrame)
            return;
    }
    m_universe->RequestFrame();
}

void CGenTextureManager::LoadImagesNow(std::size_t count, const std::function<void(std::size_t)>& load)
{
    auto loadAll = [count, &load] {
        // The task library hands the tasks over and waits for them in its own code, out of a
        // race detector's sight; this count tells it where each task starts and ends, so that
        // what the caller does with the list and the records afterwards is not taken for a race.
        std::atomic<std::size_t> done{0};
        done.store(0, std::memory_order_release);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
            (void)done.load(std::memory_order_acquire);
            for (std::size_t i = range.begin(); i != range.end(); ++i)
                load(i);
            done.fetch_add(range.size(), std::memory_order_acq_rel);
        });
        (void)done.load(std::memory_order_acquire);
    };
    QzApp* app = TheQzApp;
    if (!app || !IsMainThread()) {
        loadAll();
        return;
    }
    // Decoding a large image takes seconds: the main thread leaves it to other threads and
    // only waits, in short slices, so that the application can still answer a close request.
    std::future<void> loading;
    try {
        loading = std::async(std::launch::async, loadAll);
    } catch (const std::system_error&) {
        loadAll();
        return;
    }
    while (loading.wait_for(kBusyWaitSlice) != std::future_status::ready)
        app->OnBusyWait();
    loading.get();
}

void CGenTextureManager::Purge()
{
    m_purgeRequested = false;
    std::vector<CGenTextureInfo*> unused;
    for (const auto& entry : m_textures)
        if (entry.use_count() <= 1)
            unused.push_back(entry.get());
    if (unused.empty())
        return;
    // Records queued since the last loads go with the rest.
    std::sort(unused.begin(), unused.end());
    const auto isUnused = [&unused](CGenTextureInfo* record) {
        return std::binary_search(unused.begin(), unused.end(), record);
    };
    for (CGenTextureInfo* record : unused) {
        if (record->IsQueued())
            --m_queued;
        m_waiting.erase(record);
        m_waitingForMemory.erase(record);
        m_undrawn.erase(record);
    }
    m_textures.EraseIf(isUnused);
}

bool CGenTextureManager::Update(int)
{
    GiveBackUndrawn();
    LoadPending();
    m_undrawn.clear();
    for (const auto& entry : m_textures)
        if (entry->HoldsImageToUpload())
            m_undrawn.insert(entry.get());
    if (m_purgeRequested)
        Purge();
    return true;
}

void CGenTextureManager::PostFrame()
{
    m_changedLastFrame = std::move(m_changedThisFrame);
    m_changedThisFrame.clear();
}

void CGenTextureManager::ClearPending()
{
    if (m_queued == 0)
        return;
    for (const auto& entry : m_textures)
        entry->SetQueued(false);
    m_queued = 0;
}

void CGenTextureManager::Reset()
{
    ClearPending();
    m_waiting.clear();
    m_imageWaits = false;
    m_changedThisFrame.clear();
    m_changedLastFrame.clear();
    m_waitingForMemory.clear();
    m_memoryWaits = false;
    m_memoryWaitsSince = LLONG_MAX;
    m_undrawn.clear();
    m_drawnFirst = false;
}

void CGenTextureManager::OnSceneLoaded()
{
    if (CRenderDevice* device = m_universe ? m_universe->GetDevice() : nullptr)
        device->OnTexturesLoaded(this);
}

void CGenTextureManager::ReleaseAll()
{
    m_toldUnsupported.clear();
    // Mask links can run in a circle (a package may pair two textures both ways, or one with
    // itself); they are cut first so that every record is freed.
    for (const auto& entry : m_textures) {
        entry->ReleaseTexture();
        entry->SetMaskTexture(nullptr, false);
    }
    // The sets refer to the cache's records.
    CGenTextureManager::Reset();
    m_textures.clear();
    CGenTextureManager::Reset();
}

std::wstring CGenTextureManager::ResolveImagePath(const wchar_t* name)
{
    if (!m_universe)
        return name ? name : L"";
    return m_universe->environment.ResolveFile(name);
}

namespace {

// Writes the combined image into this process's folder under its pair's name, through a
// partial file renamed into place, so that a reader never sees half a file. Files of that
// folder are made and renamed only while it stands: a worker still writing as the program
// ends leaves nothing, as the folder goes with all that was made in it.
bool WriteCombinedImage(MImage& combined, const MaskedImageTarget& claim)
{
    const std::string& partial = claim.PartialName();
    qz::RemoveProcessFolderFile(partial);
    const int fd = qz::CreateProcessFolderFile(partial);
    if (fd < 0)
        return false;
    const bool saved = combined.SaveBmp(fd);
    if (::close(fd) != 0 || !saved || !qz::RenameProcessFolderFile(partial, claim.Name())) {
        qz::RemoveProcessFolderFile(partial);
        return false;
    }
    return true;
}

} // namespace

std::wstring CGenTextureManager::MakeMaskedImage(const wchar_t* imagePath, const wchar_t* maskPath)
{
    if (!imagePath || !maskPath || !FileExists(wide2utf(imagePath)) || !FileExists(wide2utf(maskPath)))
        return L"";
    // Read before the images: one changed while they are read is combined again next time.
    MaskedImageSource imageSource, maskSource;
    if (!imageSource.Read(imagePath) || !maskSource.Read(maskPath))
        return L"";
    // Never the shared folder: a file there would be another run's, made from other files.
    const std::string folder = wide2utf(GetTempFolder(true));
    MaskedImageTarget claim(wide2utf(SplitPath(wide2utf(imagePath)).name), imagePath, maskPath);
    const std::wstring target = utf2Wide(folder + claim.Name());
    if (claim.IsCurrent(folder, imageSource, maskSource))
        return target;
    // The colour image is read as a colour texture reads its own file, so that a mask does not
    // change its colours. The mask is data: its blue bytes must reach the alpha unconverted.
    MImage image;
    if (!image.Load(imagePath, false, true, false) || !image.HasPixels())
        return L"";
    MImage mask;
    {
        const SplitPathParts parts = SplitPath(wide2utf(maskPath));
        ImageLogName maskName("mask", parts.name + parts.extension);
        if (!mask.Load(maskPath, false, false, true) || !mask.HasPixels())
            return L"";
    }
    std::wstring error;
    const unsigned char* pixels = CombineImageWithMask(&image, &mask, error);
    if (!pixels) {
        // The texture's line says why, with both sizes: the error text is not for users.
        ImageLogName* texture = ImageLogName::Current();
        if (texture && (image.GetWidth() != mask.GetWidth() || image.GetHeight() != mask.GetHeight())) {
            const SplitPathParts parts = SplitPath(wide2utf(maskPath));
            texture->Refuse(FormatA("it is %d x %d pixels and its mask '%s' %d x %d: they cannot be combined",
                                    image.GetWidth(), image.GetHeight(),
                                    qz::Printable(parts.name + parts.extension).c_str(), mask.GetWidth(),
                                    mask.GetHeight()));
        }
        return L"";
    }
    MImage combined;
    if (!combined.CreateFromPixels(image.GetWidth(), image.GetHeight(), pixels) || !WriteCombinedImage(combined, claim))
        return L"";
    qz::FileIdentity made;
    if (qz::IdentifyRegularFile(wide2utf(target), made))
        claim.Made(imageSource, maskSource, made);
    return target;
}

unsigned char* CombineImageWithMask(MImage* image, MImage* mask, std::wstring& error)
{
    if (!image || !mask) {
        error = L"Error, Invalid(NULL) Images.";
        return nullptr;
    }
    if (!image->HasPixels() || !mask->HasPixels()) {
        error = L"Error, Invalid(NULL) Image buffers.";
        return nullptr;
    }
    if (image->GetWidth() != mask->GetWidth() || image->GetHeight() != mask->GetHeight()) {
        error = FormatW(L"Error, Primary and Mask Images have mismatch sizes.\nImageWidth:%d  MaskWidth:%d\n"
                        L"ImageHeight:%d  MaskHeight:%d.",
                        image->GetWidth(), mask->GetWidth(), image->GetHeight(), mask->GetHeight());
        return nullptr;
    }
    cv::Mat pixels = image->GetMat();
    const cv::Mat maskPixels = mask->GetMat();
    if (pixels.type() != CV_8UC4 || maskPixels.type() != CV_8UC4) {
        error = L"Error, Invalid(NULL) Image buffers.";
        return nullptr;
    }
    for (int y = 0; y < pixels.rows; ++y) {
        unsigned char* row = pixels.ptr<unsigned char>(y);
        const unsigned char* maskRow = maskPixels.ptr<unsigned char>(y);
        for (int x = 0; x < pixels.cols; ++x)
            row[4 * x + 3] = maskRow[4 * x];
    }
    return pixels.data;
}

std::vector<float> GetSpecularLobeTable()
{
    static const std::vector<float> table = [] {
        std::vector<float> lobes(kLobeCount);
        const double d = std::log(26.17994);
        lobes[0] = 1.0f;
        for (int i = 0; i < 8; ++i) {
            const double theta = 0.04 * std::exp(d * i / 7.0);
            lobes[static_cast<std::size_t>(8 - i)] = static_cast<float>(1.0 - 0.6931472 / std::log(std::cos(theta)));
        }
        lobes[kLobeCount - 1] = 9999.0f;
        return lobes;
    }();
    return table;
}

int FindSpecularLobe(float exponent, float& weight)
{
    const std::vector<float> t = GetSpecularLobeTable();
    const int n = static_cast<int>(t.size());
    if (exponent >= t[static_cast<std::size_t>(n - 1)]) {
        weight = 0.0f;
        return n - 2;
    }
    if (!(exponent > t[0])) {
        weight = 1.0f;
        return 0;
    }
    int i = 0;
    while (i < n - 2 && exponent >= t[static_cast<std::size_t>(i + 1)])
        ++i;
    const float upper = LobeAngle(t[static_cast<std::size_t>(i)]);
    const float lower = LobeAngle(t[static_cast<std::size_t>(i + 1)]);
    weight = (LobeAngle(exponent) - lower) / (upper - lower);
    return i;
}

std::shared_ptr<CubeTextureInfo> GetHdriTexture(const CMUniverse* universe, int index)
{
    if (!universe || index < 0)
        return nullptr;
    const auto& textures = universe->GetHdri().textures;
    return static_cast<std::size_t>(index) < textures.size() ? textures[static_cast<std::size_t>(index)] : nullptr;
}
