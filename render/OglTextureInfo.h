// The OpenGL form of a texture record: the decoded image waits (alpha premultiplied, in linear
// light for sRGB textures) until the texture is first used, then goes into a 2D texture with
// or without mipmaps and is dropped. Every GL call runs on the main thread inside the device's
// context; LoadImage needs no GL and may run on worker threads, one record per thread.
#pragma once

#include "GenTextureInfo.h"
#include "GlName.h"

#include "MImage.h"

#include <cstdint>
#include <memory>
#include <vector>

class CRenderDevice_Ogl;
struct GlFunctionTable;

class OglTextureInfo : public CGenTextureInfo {
public:
    OglTextureInfo(CRenderDevice_Ogl* device, CGenTextureInfoTarget* owner, CMUniverse* universe);
    ~OglTextureInfo() override;

    void Update() override;
    // Upload when needed; the size of level 0, 0 without a texture.
    int GetWidth() override;
    int GetHeight() override;
    void SetSRGB(bool srgb) override;
    bool LoadImage(bool now) override;
    uint32_t GetTextureId() override;
    bool HasImage() override;
    void ReleaseTexture() override;
    // An image with pixels becomes the pending image (shared, not copied); an empty one
    // changes nothing.
    void SetImage(MImage image) override;
    void GenerateMipmaps() override;
    bool UploadMipLevels(const std::vector<MImage>& levels) override;
    void AttachTexture(uint32_t name, bool mipmapsPending, bool srgb) override;
    bool CopyToOwnTexture() override;
    MImage GetImage() override;
    MImage GetLevelImage(int32_t level) override;
    bool HoldsImageToUpload() override { return HasPending() && m_fromFile; }
    bool GiveBackImage() override;

    bool IsMipmapsPending() const { return GlIf() && GlIf()->mipmapsPending; }
    bool IsOwned() const { return !GlIf() || GlIf()->owned; }
    bool IsFromFile() const { return m_fromFile; }

private:
    void EnsureSize();
    // Makes the GL texture from the pending image when there is one and the device can.
    void Upload();
    // After a failed upload: no texture, the image let go, one line, and a load again once
    // memory comes back when the driver had none.
    void UploadFailed(unsigned int error, int width, int height);
    void WaitForMemory();
    // The file at the resolved path as LoadImage reads it; premultiplied as the texture
    // stores it when premultiply is set.
    MImage LoadResolvedFile(bool premultiply);

    // The device's part, made with the first texture: most records never have one.
    struct GlState {
        explicit GlState(CRenderDevice_Ogl* device);
        // A record may outlive its device; its texture went with the device's context then.
        DeviceRef deviceAlive;
        std::shared_ptr<const GlFunctionTable> gl;
        // The address space the GL copy holds under a limit, while the texture lives.
        std::shared_ptr<ImageAddressReservation> deviceShare;
        uint32_t name = 0;
        bool mipmapsPending = false;
        bool owned = true;
        // A texture scaled down to the device's limit is told once.
        bool scaleLogged = false;
        // Asked of GL once; 0 until then.
        int32_t width = 0;
        int32_t height = 0;
    };
    // What a record has once it has an image or a texture: most records never do, and a
    // package may name millions.
    struct Parts {
        std::unique_ptr<GlState> gl;
        std::unique_ptr<MImage> pending;
    };
    Parts& MakeParts();
    GlState& Gl();
    GlState* GlIf() const { return m_parts ? m_parts->gl.get() : nullptr; }
    uint32_t Name() const { return GlIf() ? GlIf()->name : 0; }
    const GlFunctionTable* Functions() const { return GlIf() ? GlIf()->gl.get() : nullptr; }

    // First: they fit in the space the base leaves after its flags.
    bool m_fromFile = false;
    // A lack of memory is told once, until the texture is drawn again.
    bool m_outOfMemoryTold = false;
    // The decoded image was let go undrawn; the next draw asks for it again.
    bool m_imageGivenBack = false;
    CRenderDevice_Ogl* m_device;
    std::unique_ptr<Parts> m_parts;
    // Made with the first image.
    MImage* Pending() const { return m_parts ? m_parts->pending.get() : nullptr; }
    void DropPending()
    {
        if (m_parts)
            m_parts->pending.reset();
    }
    bool HasPending() const { return Pending() && Pending()->HasPixels(); }
};
