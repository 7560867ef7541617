// A texture record with a GL name of its own choosing and an image in memory, for tests
// that bind textures without a GL context.
#pragma once

#include "GenTextureInfo.h"
#include "MImage.h"

#include <cstdint>
#include <string>
#include <vector>

class FakeTexture : public CGenTextureInfo {
public:
    FakeTexture(uint32_t id, const MImage& image, const std::wstring& file, int32_t counter = 0)
        : CGenTextureInfo(nullptr, nullptr), m_id(id), m_image(image)
    {
        SetFileName(file);
        m_changeCounter = counter;
    }
    void SetSRGB(bool srgb) override { m_srgb = srgb; }
    bool LoadImage(bool) override { return true; }
    uint32_t GetTextureId() override { return m_id; }
    bool HasImage() override { return m_image.HasPixels(); }
    void SetImage(MImage image) override { m_image = image; }
    void GenerateMipmaps() override {}
    bool UploadMipLevels(const std::vector<MImage>&) override { return true; }
    bool CopyToOwnTexture() override { return false; }
    MImage GetImage() override { return m_image.CloneRGBA8(); }
    MImage GetLevelImage(int32_t) override { return m_image; }
    int GetWidth() override { return m_image.GetWidth(); }
    int GetHeight() override { return m_image.GetHeight(); }

private:
    uint32_t m_id;
    MImage m_image;
};
