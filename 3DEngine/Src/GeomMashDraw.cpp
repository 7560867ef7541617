// Drawing a mesh: the per-section view test on worker threads, the two passes, and the
// material of each section put into the device, with the tinted or matched copies of colour
// textures that some materials ask for.
#include "GeomMash.h"

#include "EntryTable.h"
#include "GenTextureManager.h"
#include "MImage.h"
#include "MUniverse.h"
#include "MatTable.h"
#include "PolySection.h"
#include "SeqRange.h"
#include "RenderState.h"

#include "BusyTurn.h"
#include "ColorKernels.h"
#include "ColorProfileCache.h"
#include "GenTextureInfo.h"
#include "RenderDevice.h"

#include "TextFormat.h"

#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <array>
#include <utility>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Draws a processed texture stays alive for after its last use.
constexpr int32_t kKeepAliveDraws = 7;
// The mip correction of a matched texture is skipped within this relative error.
constexpr float kMatchTolerance = 0.005f;
constexpr float kMatchDarkLimit = 0.01f;
constexpr int kModePlain = 1;
constexpr int kModeTint = 2;
constexpr int kModeMatch = 3;

// Entry colours are held red, blue, green; the transform takes red, green, blue.
void TransformEntryColour(CVect3D& colour)
{
    const std::array<float, 4> rgba = TransformColor({colour.x, colour.z, colour.y, 0.0f});
    colour = {rgba[0], rgba[2], rgba[1]};
}

// The cache key of a processed texture. The fields are separated so that no two settings
// give the same text (a colour 0x11 with mode 2 against 0x1 with mode 12, say); the file
// name comes last, so the key keeps the source's image extension.
std::wstring ProcessedTextureKey(int colour, bool mipmaps, int mode, int changeCounter, const std::wstring& fileName)
{
    return FormatW(L"%x|%d|%d|%d|%s", static_cast<unsigned int>(colour), mipmaps ? 1 : 0, mode, changeCounter,
                   fileName);
}

MImage ImageOf(const cv::Mat& pixels)
{
    MImage image;
    if (!pixels.empty() && pixels.isContinuous())
        image.CreateFromPixels(pixels.cols, pixels.rows, pixels.data);
    return image;
}

// The straight colour of the smallest level, blue, green, red in 0..1.
std::array<float, 3> SmallestLevelColour(const MImage& image, const std::vector<MImage>& levels)
{
    cv::Mat last = (levels.empty() ? image : levels.back()).GetMat().clone();
    UnpremultiplyAlpha(last, true);
    const cv::Vec4b p = last.at<cv::Vec4b>(0, 0);
    return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
}

// Brings the source's mean colour to the record's diffuse and uploads the levels; the
// smallest level is checked and, when it missed, the exponents are solved again from the
// untouched source for the corrected target.
void MakeMatchedImage(CGenTextureInfo& source, CGenTextureInfo& target, const CEntryTable& record,
                      const cv::Mat& sourcePixels)
{
    // The image's channel order: blue, green, red.
    float wanted[3] = {record.diffuse.y, record.diffuse.z, record.diffuse.x};
    float exponents[3] = {1.0f, 1.0f, 1.0f};
    const ChannelHistogram& histogram = source.GetHistogram();
    SolveChannelGamma(histogram, wanted, exponents);
    cv::Mat pixels = sourcePixels.clone();
    ApplyChannelGamma(pixels, exponents);
    PremultiplyAlpha(pixels, true);
    MImage image = ImageOf(pixels);
    target.SetImage(image);
    if (!target.GetMipmaps())
        return;
    std::vector<MImage> levels;
    image.BuildMipChain(levels);
    const std::array<float, 3> reached = SmallestLevelColour(image, levels);
    float corrected[3];
    bool off = false;
    for (int c = 0; c < 3; ++c) {
        const float ratio = reached[c] > kMatchDarkLimit ? wanted[c] / reached[c] : 1.0f;
        off = off || std::fabs(ratio - 1.0f) > kMatchTolerance;
        corrected[c] = wanted[c] * ratio;
    }
    if (off) {
        SolveChannelGamma(histogram, corrected, exponents);
        cv::Mat again = sourcePixels.clone();
        ApplyChannelGamma(again, exponents);
        PremultiplyAlpha(again, true);
        image = ImageOf(again);
        levels.clear();
        image.BuildMipChain(levels);
        target.SetImage(image);
    }
    target.UploadMipLevels(levels);
}

// The tinted or matched copy of a section's colour texture for the record's colour, cached
// by the universe's texture manager and held by the mesh for a few draws.
void MakeProcessedTexture(CPolySection& section, const std::shared_ptr<CGenTextureInfo>& source,
                          const CEntryTable& record, CMUniverse* owner,
                          std::map<std::shared_ptr<CGenTextureInfo>, int32_t>& keepAlive)
{
    CGenTextureManager* manager = owner ? owner->GetTextureManager() : nullptr;
    if (!manager) {
        if (section.Rare().processedTexture)
            section.EditRare().processedTexture.reset();
        return;
    }
    const std::wstring key = ProcessedTextureKey(PackColor(record.diffuse), source->GetMipmaps(), record.mode,
                                                 source->GetChangeCounter(), source->GetFileName());
    std::shared_ptr<CGenTextureInfo> target = manager->LoadTexture(key.c_str());
    section.EditRare().processedTexture = target;
    if (!target)
        return;
    keepAlive[target] = kKeepAliveDraws;
    if (target->HasImage() || source->GetHeight() == 0)
        return;
    if (record.mode != kModeTint && record.mode != kModeMatch)
        return;
    target->SetMipmaps(source->GetMipmaps());
    const cv::Mat read = source->GetImage().GetMat();
    if (read.empty() || read.channels() != 4)
        return;
    const cv::Mat pixels = ToRGBA8(read);
    if (record.mode == kModeMatch) {
        MakeMatchedImage(*source, *target, record, pixels);
        return;
    }
    cv::Mat tinted = pixels;
    TintImage(tinted, static_cast<uint32_t>(PackColor(record.diffuse)));
    PremultiplyAlpha(tinted, true);
    target->SetImage(ImageOf(tinted));
}

} // namespace

bool CGeomMash::Draw(CRenderState& state)
{
    const bool deferred = state.transparentPass;
    CRenderDevice* device = state.device;
    if (singlePass) {
        if (deferred)
            return true;
        DrawSections(state);
    } else if (deferred && (drawFlags & kDrawTransparentTwice) && device) {
        // Back faces first without depth writes, so the front faces blend over them.
        device->SetDepthWrite(false);
        DrawSections(state);
        device->SetDepthWrite(true);
        DrawSections(state);
    } else {
        DrawSections(state);
    }

    if (m_drawCache) {
        auto& kept = m_drawCache->textureKeepAlive;
        for (auto it = kept.begin(); it != kept.end();) {
            if (--it->second <= 0)
                it = kept.erase(it);
            else
                ++it;
        }
    }
    if (CGenTextureManager* manager = state.universe ? state.universe->GetTextureManager() : nullptr)
        manager->RequestPurge();
    return true;
}

void CGeomMash::DrawSections(CRenderState& state)
{
    CRenderDevice* device = state.device;
    if (sections.empty() || !device)
        return;
    const bool deferred = state.transparentPass;
    // The deferred pass reuses the first pass's results.
    if (!deferred && PlanesDiffer(state.planes, std::as_const(*this).CachedPlanes())) {
        float (&cachedPlanes)[6][4] = CachedPlanes();
        const std::vector<CPolySection*>& list = sections;
        const CRenderState& view = state;
        tbb::parallel_for(
            SeqRange(0, static_cast<int>(list.size())),
            [&list, &view](const SeqRange& range) {
                for (int i = range.begin(); i < range.end(); ++i) {
                    CPolySection* section = list[static_cast<std::size_t>(i)];
                    if (section && !(section->flags & CPolySection::kHidden))
                        section->CullForView(view);
                }
            },
            tbb::simple_partitioner());
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 4; ++j)
                cachedPlanes[i][j] = state.planes[i][j];
    }

    for (CPolySection* section : sections) {
        // A first draw uploads each section's buffers and textures: thousands take seconds.
        GiveBusyTurn();
        if (!section || (section->flags & CPolySection::kHidden))
            continue;
        if (!singlePass && (section->opaque != 0) == deferred)
            continue;
        if (!section->visible)
            continue;
        for (const auto& material : section->materials) {
            const int materialId = material.first;
            BindSectionMaterial(device, section, state.universe, materialId);
            section->Draw(device, materialId);
        }
    }
}

void CGeomMash::BindSectionMaterial(CRenderDevice* device, CPolySection* section, CMUniverse* owner, int materialId)
{
    if (!device || !section || section->triangleCount <= 0)
        return;
    const std::shared_ptr<CMatTable>& table = section->materialTable ? section->materialTable : materialTable;
    const auto slotIt = section->materials.find(materialId);
    const MaterialSlot* slot = slotIt == section->materials.end() ? nullptr : &slotIt->second;
    const int index = slot ? slot->materialIndex : 0;
    const uint32_t flags = section->flags;
    const CEntryTable* entry = table ? table->GetEntry(index) : nullptr;
    CEntryTable record;
    if (entry)
        record = *entry;
    const bool hdri = owner && owner->GetHdri().enabled;

    std::string program = slot ? slot->ProgramName() : std::string();
    if (!program.empty() && hdri && program.find("_hdri") == std::string::npos)
        program += "_hdri";
    device->SetProgram(slot ? slot->ShaderName() : std::string(), program);

    const int sectionType = section->materialTable ? 2 : (flags & CPolySection::kChild) ? 1 : 0;
    device->SetUniformInt("sectionType", sectionType);

    if (flags & CPolySection::kColorManaged) {
        TransformEntryColour(record.diffuse);
        TransformEntryColour(record.specular);
    }

    const std::shared_ptr<CGenTextureInfo> colourTexture = section->GetTexture(0, materialId);
    if (table) {
        if (record.mode == kModePlain) {
            if (section->Rare().processedTexture)
                section->EditRare().processedTexture.reset();
        } else {
            if (colourTexture && colourTexture->HasImage())
                MakeProcessedTexture(*section, colourTexture, record, owner, TextureKeepAlive());
            // The colour now lives in the texture.
            record.diffuse = {1.0f, 1.0f, 1.0f};
        }
        device->SetColorBlend(1);
        device->SetNormalMapFactor(record.normalMapFactor);
        if (!program.empty() && hdri && !(flags & CPolySection::kHdri))
            owner->SetHdriSpecularTextures(entry && entry->shininess >= 1.0f ? entry->shininess : 0.0f, false);
    }

    if (!(drawFlags & kDrawTextured)) {
        device->ClearTextureUnits();
        device->SetMaterial(record);
        return;
    }
    if (colourTexture) {
        switch (texturedColorMode) {
        case 1:
            device->SetMaterial(record);
            break;
        case 0:
        case 2:
            if (table)
                device->SetWhiteAlpha(table->GetEntryOpacity(index), entry ? entry->shininess : 0.0f);
            else
                device->SetWhiteAlpha(1.0f, 0.0f);
            break;
        default:
            break;
        }
    } else {
        device->SetMaterial(record);
    }
    section->BindTextures(device, owner, materialId);
    if ((flags & CPolySection::kHdri) && owner)
        owner->SetHdriSpecularTextures(0.0f, true);
}

void CGeomMash::ReleaseGpuBuffers()
{
    for (CPolySection* section : sections)
        if (section)
            section->ReleaseBuffers();
}
