/*
 * Holds one 2D texture as a pending image, a GL name, or both for a while. LoadImage reads the
 * file, joins in its mask, premultiplies the alpha and passes the pixels to SetImage, which only
 * stores them. Upload later moves them into GL, and the methods that need the name, the size or
 * the pixels call it first, so the work happens at first use. When memory or budget runs short, a
 * waiting flag is set and the owner told, and the next LoadImage clears the flags and tries again.
 * Names taken over by AttachTexture are marked as not owned and are never deleted here.
 */
#include "OglTextureInfo.h"

#include "ColorKernels.h"
#include "GlContext.h"
#include "GlFunctionTable.h"
#include "RenderDevice_Ogl.h"
#include "internal/GlFunctions.h"

#include "IOUtils.h"
#include "TextConv.h"

#include "QzLog.h"
#include "QzUnicode.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace {

// No texture has more levels than this; walks over the levels stop here at the latest.
constexpr int kMaxLevels = 32;
// A scaled-down texture is told at the default level: the picture is less sharp than its file.
constexpr int kScaledLogLevel = 2;
// So is one drawn untextured.
constexpr int kUploadFailureLogLevel = 2;

// Halves the larger side until nothing is left: 640 x 480 goes 640, 320, 160, 80, 40, 20, 10, 5,
// 2, 1 and gives 10 levels. An empty size gives 0.
int FullChainLevels(int width, int height)
{
    int levels = 0;
    for (int size = std::max(width, height); size > 0; size >>= 1)
        ++levels;
    return levels;
}

// Binds a 2D texture for the scope and puts the previous binding back.
class TextureBinding {
public:
    // The table is held by reference, so it must outlive this object. The binding saved and
    // restored is that of the texture unit active now; the unit must not be switched in between.
    TextureBinding(const GlFunctionTable& gl, GLuint name) : m_gl(gl)
    {
        GLint previous = 0;
        m_gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        m_previous = static_cast<GLuint>(previous);
        m_gl.BindTexture(GL_TEXTURE_2D, name);
    }
    ~TextureBinding() { m_gl.BindTexture(GL_TEXTURE_2D, m_previous); }
    TextureBinding(const TextureBinding&) = delete;
    TextureBinding& operator=(const TextureBinding&) = delete;

private:
    const GlFunctionTable& m_gl;
    GLuint m_previous = 0;
};

// Asks about the texture bound at the moment. The sizes start at 0, so a level that does not
// exist, or a query that GL rejects, reads as 0 x 0, which the walks over the levels take as the
// end.
void LevelSize(const GlFunctionTable& gl, int level, GLint& width, GLint& height)
{
    width = 0;
    height = 0;
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
}

// A texture the driver cannot take is drawn black: one larger than its limit is scaled down to
// it instead, its aspect kept. Empty when the scaled copy cannot be made.
cv::Mat WithinDeviceLimit(const GlFunctionTable& gl, const cv::Mat& pixels, const std::wstring& name, bool& logged)
{
    GLint limit = 0;
    gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
    const int larger = std::max(pixels.cols, pixels.rows);
    // Without a usable limit the pixels go on unscaled.
    if (limit <= 0 || larger <= limit)
        return pixels;
    const double scale = static_cast<double>(limit) / larger;
    // With a limit of 8192, a 10000 x 500 image has the scale 0.8192 and becomes 8192 x 410. The
    // lower bound matters for thin images: 20000 x 1 would round to a height of 0.
    const auto side = [&](int size) {
        return std::clamp(static_cast<int>(std::lround(size * scale)), 1, static_cast<int>(limit));
    };
    const int width = side(pixels.cols);
    const int height = side(pixels.rows);
    cv::Mat scaled;
    try {
        cv::resize(pixels, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception&) {
        scaled.release();
    }
    // The flag lives in the texture's GlState, so repeated uploads of the same large file write
    // this line once.
    if (!logged && qz::GetLogLevel() >= kScaledLogLevel) {
        logged = true;
        qz::WriteLogRaw("texture '" + qz::Printable(name) + "' is " + std::to_string(pixels.cols) + " x " +
                            std::to_string(pixels.rows) + " pixels, more than the " + std::to_string(limit) +
                            " the device takes: " +
                            (scaled.empty() ? std::string("no memory to scale it down")
                                            : "scaled down to " + std::to_string(width) + " x " +
                                                  std::to_string(height)),
                        "OglTextureInfo", __LINE__, kScaledLogLevel);
    }
    return scaled;
}

// Errors left by earlier calls are not the upload's; a lost context repeats its error for ever.
void ClearErrors(const GlFunctionTable& gl)
{
    for (int i = 0; gl.GetError && i < 16 && gl.GetError() != GL_NO_ERROR; ++i) {
    }
}

// GL is given only a data pointer and reads packed rows of four bytes a pixel, so gaps between
// rows or another pixel type would be misread.
bool IsUploadable(const cv::Mat& pixels)
{
    return !pixels.empty() && pixels.type() == CV_8UC4 && pixels.isContinuous();
}

} // namespace

OglTextureInfo::OglTextureInfo(CRenderDevice_Ogl* device, CGenTextureInfoTarget* owner, CMUniverse* universe)
    : CGenTextureInfo(owner, universe), m_device(device)
{
}

OglTextureInfo::GlState::GlState(CRenderDevice_Ogl* device)
    : deviceAlive(device), gl(device ? device->GetFunctionTable() : nullptr)
{
}

OglTextureInfo::Parts& OglTextureInfo::MakeParts()
{
    if (!m_parts)
        m_parts = std::make_unique<Parts>();
    return *m_parts;
}

// Made at first use, so a texture that never reaches GL carries no GlState. Code that only looks
// uses GlIf instead and must expect null from it.
OglTextureInfo::GlState& OglTextureInfo::Gl()
{
    Parts& parts = MakeParts();
    if (!parts.gl)
        parts.gl = std::make_unique<GlState>(m_device);
    return *parts.gl;
}

OglTextureInfo::~OglTextureInfo()
{
    OglTextureInfo::ReleaseTexture();
}

// Does nothing without a pending image, which is why other methods can call it freely. When it
// returns early for want of a context or a function table, the image stays pending for a later
// call.
void OglTextureInfo::Upload()
{
    if (!HasPending() || !m_device || !m_device->GetContext())
        return;
    GlState& state = Gl();
    if (!state.gl)
        return;
    // The old texture goes before the new one is created, so the driver need not hold both at
    // once.
    ReleaseTexture();
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return;
    const GlFunctionTable& gl = *state.gl;
    ClearErrors(gl);
    cv::Mat pixels = WithinDeviceLimit(gl, Pending()->GetMat(), GetFileName(), state.scaleLogged);
    if (pixels.empty()) {
        DropPending();
        WaitForMemory();
        return;
    }
    // The upload sets no row length, so the rows must lie next to each other; clone packs them.
    if (!pixels.isContinuous())
        pixels = pixels.clone();
    const int width = pixels.cols;
    const int height = pixels.rows;
    const GLenum format = m_srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8;
    bool cpuLevels = false;
    {
        GLuint name = 0;
        gl.GenTextures(1, &name);
        // Stored before any pixels are sent, because UploadFailed deletes the name it finds in the
        // state.
        state.name = name;
        TextureBinding binding(gl, name);
        const int levels = m_mipmaps ? FullChainLevels(width, height) : 1;
        // TexStorage2D reserves all levels at once but only level 0 is filled here; the smaller
        // ones come from GenerateMipmaps or UploadMipLevels. Its level count is fixed afterwards,
        // so it has to be right at this point.
        if (gl.HasTexStorage2D()) {
            gl.TexStorage2D(GL_TEXTURE_2D, levels, format, width, height);
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data);
        } else {
            // Without mipmaps the maximum level is 0, so GL treats the single level as a complete
            // texture.
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, m_mipmaps ? 100 : 0);
            gl.TexImage2D(GL_TEXTURE_2D, 0, m_srgb ? GL_SRGB8_ALPHA8 : GL_RGBA, width, height, 0, GL_BGRA,
                          GL_UNSIGNED_BYTE, pixels.data);
            if (m_mipmaps)
                gl.GenerateMipmap(GL_TEXTURE_2D);
        }
        if (m_mipmaps) {
            // That driver's own mipmaps of sRGB textures are wrong; they are averaged here instead.
            cpuLevels = ATIWorkaroundFlag && m_srgb;
            state.mipmapsPending = !cpuLevels;
        }
    }
    // A texture the driver could not store samples as black: it is drawn untextured instead.
    if (const GLenum error = gl.GetError ? gl.GetError() : GL_NO_ERROR; error != GL_NO_ERROR) {
        UploadFailed(error, width, height);
        return;
    }
    // The reservation belongs to the pending image and has to be fetched before DropPending. The
    // state then holds it until ReleaseTexture.
    state.deviceShare = Pending()->GetAddressReservation();
    if (state.deviceShare)
        state.deviceShare->MoveToDevice();
    // A successful upload ends the shortage, so a later one is logged again.
    m_outOfMemoryTold = false;
    m_waitingForMemory = false;
    if (cpuLevels) {
        // The levels start from the pixels uploaded, which may have been scaled down.
        MImage full;
        full.CreateFromPixels(width, height, pixels.data);
        pixels.release();
        // Must come before UploadMipLevels: that method calls Upload first, and an image still
        // pending would start this whole upload again.
        DropPending();
        std::vector<MImage> chain;
        full.BuildMipChain(chain);
        UploadMipLevels(chain);
        state.mipmapsPending = false;
    }
    DropPending();
}

// Called by Upload while its context saver is alive, as it takes none itself. The name is deleted
// and the image dropped, so Name() gives 0 and the next Upload finds nothing to do.
void OglTextureInfo::UploadFailed(unsigned int error, int width, int height)
{
    GlState& state = Gl();
    const GLuint name = state.name;
    state.gl->DeleteTextures(1, &name);
    state.name = 0;
    state.mipmapsPending = false;
    state.width = 0;
    state.height = 0;
    DropPending();
    const bool memory = error == GL_OUT_OF_MEMORY;
    // A refusal is logged each time, a lack of memory only the first time until an upload
    // succeeds. The flag is therefore read here, before WaitForMemory sets it.
    if ((!memory || !m_outOfMemoryTold) && qz::GetLogLevel() >= kUploadFailureLogLevel) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", error);
        qz::WriteLogRaw("texture '" + qz::Printable(m_fileName.View()) + "' is drawn untextured: the GL driver " +
                            (memory ? "has no memory for" : "refused") + " its " + std::to_string(width) + " x " +
                            std::to_string(height) + " pixels (GL error " + code + ")" +
                            (memory ? "; it is loaded again once memory is given back" : ""),
                        "OglTextureInfo", __LINE__, kUploadFailureLogLevel);
    }
    if (memory)
        WaitForMemory();
}

void OglTextureInfo::WaitForMemory()
{
    m_outOfMemoryTold = true;
    m_waitingForMemory = true;
    if (m_owner)
        m_owner->ImageWaitsForMemory();
}

// Gives up decoded pixels that have not reached GL, and returns whether it did. A texture that
// already has a name is left alone. The m_imageGivenBack mark lets GetTextureId ask for the file
// again if the texture is drawn later.
bool OglTextureInfo::GiveBackImage()
{
    if (!HoldsImageToUpload() || Name())
        return false;
    DropPending();
    m_imageGivenBack = true;
    ImageAddressReservation::NoteMemoryReturned();
    return true;
}

// Rebuilds the texture after a setting such as m_srgb has changed. Pixels that came from no file
// are fetched through GetLevelImage and made pending again, so the next Upload creates a texture
// with the new format. Adopted textures are left as they are.
void OglTextureInfo::Update()
{
    if (!HasImage() || !IsOwned())
        return;
    if (!m_fromFile) {
        SetImage(GetLevelImage(0));
        return;
    }
    // Both the GL name and the pending image have to go, since LoadImage returns at once while
    // HasImage is true.
    ReleaseTexture();
    // A pending image was prepared for the old settings: read the file again.
    DropPending();
    LoadImage(true);
}

// Uploads what is pending, then asks GL for the size once when it is not known yet.
void OglTextureInfo::EnsureSize()
{
    Upload();
    if (!Name() || !Functions())
        return;
    GlState& state = *GlIf();
    // A size of 0 means not yet asked; ReleaseTexture sets it back to 0 so that a new texture is
    // measured afresh.
    if (state.width > 0 && state.height > 0)
        return;
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return;
    // Declared after the saver and so destroyed before it: the old binding is put back while the
    // device's context is still held.
    TextureBinding binding(*Functions(), Name());
    LevelSize(*Functions(), 0, state.width, state.height);
}

// May upload the pending image, so it is more than a plain getter. The result is 0 as long as
// there is no texture to measure.
int OglTextureInfo::GetWidth()
{
    EnsureSize();
    const GlState* state = GlIf();
    return state && state->width > 0 ? state->width : 0;
}

int OglTextureInfo::GetHeight()
{
    EnsureSize();
    const GlState* state = GlIf();
    return state && state->height > 0 ? state->height : 0;
}

void OglTextureInfo::SetSRGB(bool srgb)
{
    if (m_srgb == srgb)
        return;
    m_srgb = srgb;
    Update();
}

// True does not always mean that pixels are there: a call with now false and a mask texture return
// true as well. On false, the waiting flags tell whether the attempt is worth repeating.
bool OglTextureInfo::LoadImage(bool now)
{
    if (!now)
        return true;
    m_waitingForBudget = false;
    m_waitingForMemory = false;
    if (HasImage())
        return true;
    m_imageGivenBack = false;
    if (!m_loadRequested || !m_device)
        return false;
    // The state took its function table when it was made; the device may have another one by now.
    if (GlState* state = GlIf())
        state->gl = m_device->GetFunctionTable();
    std::wstring path = GetFilePath();
    std::string utf8;
    WideToUtf8(utf8, path);
    if (!FileExists(utf8))
        return false;
    // The mask's image goes into its colour texture's alpha instead.
    if (m_role == kRoleMask)
        return true;
    // A refused file is told under the texture's name, not its unpacked path.
    ImageLogName logName("texture", GetFileName());
    // The manager loads it again once decoded images are in GL and their pixels let go.
    if (m_owner)
        logName.WaitForBudget();
    logName.ReserveDeviceCopy(m_device->GetMaxTextureSize(), m_mipmaps);
    logName.SetOutOfMemoryTold(m_outOfMemoryTold);
    // Sorts out a failure that may pass. Memory is asked about first, so a load short of both
    // waits for memory only. True means the owner has been told and no refusal should be logged.
    const auto waits = [&] {
        if (logName.OutOfMemory()) {
            WaitForMemory();
            return true;
        }
        if (!logName.WaitsForBudget())
            return false;
        m_waitingForBudget = true;
        m_owner->ImageWaitsForBudget();
        return true;
    };
    const std::shared_ptr<CGenTextureInfo>& mask = GetMaskTexture();
    if (mask) {
        const std::wstring maskPath = mask->GetFilePath();
        path = m_owner ? m_owner->MakeMaskedImage(path.c_str(), maskPath.c_str()) : std::wstring();
        if (path.empty()) {
            // The failed combination is logged only when the load is not waiting and no other
            // reason has been given already.
            if (!waits() && !logName.Refused())
                logName.Refuse("it cannot be combined with its mask '" + qz::Printable(mask->GetFileName()) + "'");
            return false;
        }
    }
    MImage image;
    // Set before loading, since it affects how the file is read.
    image.KeepZeroBmpAlpha(mask != nullptr);
    qz::FileIdentity written;
    const bool loaded = m_owner && m_owner->FindWrittenFile(path, written)
                            ? image.LoadWrittenFile(path, written, true, m_srgb, !m_srgb)
                            : image.Load(path, true, m_srgb, !m_srgb);
    if (!loaded) {
        waits();
        return false;
    }
    cv::Mat pixels = image.GetMat();
    // Works on the image itself through the shared pixels of the Mat, so it must be done before
    // SetImage passes the image on.
    PremultiplyAlpha(pixels, m_srgb);
    SetImage(image);
    // Has to follow SetImage, which clears the flag. With it set, Update and GetLevelImage go back
    // to the file rather than read the texture from GL.
    m_fromFile = true;
    m_wantedByDraw = false;
    return true;
}

// The entry for drawing: uploads what is pending and returns the name, or 0 when there is nothing
// to bind. A missing image is noted in m_wantedByDraw if its load was requested.
uint32_t OglTextureInfo::GetTextureId()
{
    if (!HasImage() && Name() == 0)
        m_wantedByDraw = m_loadRequested;
    if (m_imageGivenBack && !HasImage()) {
        // Drawn after all: the next update reads its file again.
        m_imageGivenBack = false;
        m_waitingForBudget = true;
        if (m_owner)
            m_owner->ImageWaitsForBudget();
    }
    Upload();
    return Name();
}

bool OglTextureInfo::HasImage()
{
    return Name() != 0 || HasPending();
}

void OglTextureInfo::ReleaseTexture()
{
    CGenTextureInfo::ReleaseTexture();
    GlState* const held = GlIf();
    if (!held)
        return;
    GlState& state = *held;
    // The next texture may have another size.
    state.width = 0;
    state.height = 0;
    // Only an owned name is deleted, and only while its device and function table are there. In
    // the other cases the name is merely forgotten below.
    if (state.name && state.owned && state.deviceAlive.Is(m_device) && state.gl) {
        CurrentContextSaver saver(m_device);
        // Deleting the name unbinds it wherever it is bound; binding 0 instead would empty the
        // active unit, which may hold another texture of the section being bound.
        if (saver.IsActive()) {
            const GLuint name = state.name;
            state.gl->DeleteTextures(1, &name);
            ImageAddressReservation::NoteMemoryReturned();
        }
    }
    state.deviceShare.reset();
    state.name = 0;
}

void OglTextureInfo::SetImage(MImage image)
{
    // An empty image changes nothing, so a failed read passed in by Update keeps the present
    // texture.
    if (!image.HasPixels())
        return;
    // An adopted texture is not ours to delete when the new image replaces it.
    GlState* state = GlIf();
    if (state && !state->owned)
        state->name = 0;
    // No GL call is made here, so no context is needed. An owned old texture keeps its name until
    // Upload releases it.
    MakeParts().pending = std::make_unique<MImage>(std::move(image));
    if (state)
        state->owned = true;
    m_fromFile = false;
    if (m_owner)
        m_owner->ImageChanged(*this);
}

// Does its work once per request: mipmapsPending is cleared before the levels are made, and a
// second call returns early.
void OglTextureInfo::GenerateMipmaps()
{
    Upload();
    if (!GlIf() || !GlIf()->mipmapsPending || !Name() || !Functions())
        return;
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return;
    GlState& state = *GlIf();
    state.mipmapsPending = false;
    const GlFunctionTable& gl = *state.gl;
    // Mipmap generation may draw; it must not draw into the device's offscreen target.
    const GLuint framebuffer = m_device->GetOffscreenFramebuffer();
    if (framebuffer)
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // The same driver exception as in Upload: the levels are averaged on the processor from the
    // full image. Adopted textures take the GL path even there.
    if (ATIWorkaroundFlag && m_srgb && state.owned) {
        const MImage full = GetLevelImage(0);
        std::vector<MImage> chain;
        full.BuildMipChain(chain);
        UploadMipLevels(chain);
    } else {
        TextureBinding binding(gl, state.name);
        gl.GenerateMipmap(GL_TEXTURE_2D);
    }
    if (framebuffer)
        gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
}

// Fills the levels below the full image; levels[0] is level 1. For an 8 x 4 texture the images
// must be 4 x 2, 2 x 1 and 1 x 1. The walk ends at the first image whose size or layout does not
// match the level GL has.
bool OglTextureInfo::UploadMipLevels(const std::vector<MImage>& levels)
{
    Upload();
    if (!Name() || !Functions())
        return false;
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return false;
    GlState& state = *GlIf();
    const GlFunctionTable& gl = *state.gl;
    {
        TextureBinding binding(gl, state.name);
        for (std::size_t i = 1; i <= levels.size() && i < static_cast<std::size_t>(kMaxLevels); ++i) {
            const int level = static_cast<int>(i);
            GLint width = 0;
            GLint height = 0;
            LevelSize(gl, level, width, height);
            const cv::Mat pixels = levels[i - 1].GetMat();
            if (width != pixels.cols || height != pixels.rows || !IsUploadable(pixels))
                break;
            gl.TexSubImage2D(GL_TEXTURE_2D, level, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data);
        }
    }
    state.mipmapsPending = false;
    return true;
}

// Takes over a name made elsewhere. With the name already held, only the mipmap request is
// recorded.
void OglTextureInfo::AttachTexture(uint32_t name, bool mipmapsPending, bool srgb)
{
    if (!mipmapsPending && name == Name())
        return;
    GlState& state = Gl();
    if (mipmapsPending)
        state.mipmapsPending = true;
    if (name == state.name)
        return;
    // Must run while owned still describes the old texture: with the flag cleared first, an owned
    // texture would not be deleted.
    ReleaseTexture();
    state.name = name;
    state.owned = false;
    DropPending();
    m_srgb = srgb;
}

// Replaces an adopted texture by an owned copy: level 0 is read back into an image and sent to a
// new name. The smaller levels are not copied but left to GenerateMipmaps. False when the texture
// is owned already or cannot be read.
bool OglTextureInfo::CopyToOwnTexture()
{
    Upload();
    if (!Name() || !m_device || IsOwned() || !Functions())
        return false;
    m_mipmaps = true;
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return false;
    GlState& state = *GlIf();
    const GlFunctionTable& gl = *state.gl;
    GLint width = 0;
    GLint height = 0;
    GLint internalFormat = 0;
    int levels = 0;
    MImage image;
    {
        TextureBinding binding(gl, state.name);
        LevelSize(gl, 0, width, height);
        gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internalFormat);
        if (static_cast<long long>(width) * height == 0)
            return false;
        // Counts the levels the source has. For 4 x 2 it sees 4 x 2, 2 x 1 and 1 x 1, then 0 x 0
        // for level 3, and stops with 3. The cap keeps the walk finite.
        for (GLint w = width, h = height; w >= 1 && h >= 1 && levels < kMaxLevels;) {
            ++levels;
            LevelSize(gl, levels, w, h);
        }
        if (image.Create(width, height))
            gl.GetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, image.GetMat().data);
    }
    if (!image.HasPixels())
        return false;
    GLuint name = 0;
    gl.GenTextures(1, &name);
    gl.BindTexture(GL_TEXTURE_2D, name);
    const cv::Mat pixels = image.GetMat();
    if (gl.HasTexStorage2D()) {
        gl.TexStorage2D(GL_TEXTURE_2D, levels, m_srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, width, height);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data);
    } else {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels);
        gl.TexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    // The state changes only now that the copy exists, so the earlier failures leave the adopted
    // name in place.
    state.mipmapsPending = true;
    state.owned = true;
    state.name = name;
    return true;
}

// Reads the file anew and touches neither the pending image nor GL. The result is empty when the
// file cannot be loaded.
MImage OglTextureInfo::LoadResolvedFile(bool premultiply)
{
    MImage image;
    if (!image.Load(qz::PathToWide(std::string(ResolvedPathUtf8())), true, m_srgb, !m_srgb))
        return MImage();
    if (premultiply) {
        cv::Mat pixels = image.GetMat();
        PremultiplyAlpha(pixels, m_srgb);
    }
    return image;
}

MImage OglTextureInfo::GetLevelImage(int32_t level)
{
    Upload();
    if ((m_fromFile || !Name()) && !ResolvedPathUtf8().empty()) {
        // As the texture holds it: sRGB textures premultiplied, linear ones as read.
        MImage image = LoadResolvedFile(m_srgb);
        // Without a GL name there is nothing else to read from, so even an empty image is the
        // answer; with one, a failed file read falls through to GL.
        if (!Name() || image.HasPixels())
            return image;
    }
    if (!Name() || !Functions())
        return MImage();
    CurrentContextSaver saver(m_device);
    if (!saver.IsActive())
        return MImage();
    const GlFunctionTable& gl = *Functions();
    TextureBinding binding(gl, Name());
    GLint width = 0;
    GLint height = 0;
    if (level >= 0) {
        LevelSize(gl, level, width, height);
    } else {
        // The smallest level: 1 by 1, or the last one the texture has.
        level = 0;
        LevelSize(gl, 0, width, height);
        while ((width > 1 || height > 1) && level + 1 < kMaxLevels) {
            GLint nextWidth = 0;
            GLint nextHeight = 0;
            LevelSize(gl, level + 1, nextWidth, nextHeight);
            if (nextWidth < 1 || nextHeight < 1)
                break;
            ++level;
            width = nextWidth;
            height = nextHeight;
        }
    }
    MImage image;
    // The product is taken in 64 bits, as two large sides could overflow an int. A level that does
    // not exist has size 0 and gives an empty image.
    if (static_cast<long long>(width) * height <= 0 || !image.Create(width, height))
        return MImage();
    gl.GetTexImage(GL_TEXTURE_2D, level, GL_BGRA, GL_UNSIGNED_BYTE, image.GetMat().data);
    return image;
}

// Gives the full picture with its alpha not multiplied in. The file is preferred because it can be
// loaded that way directly, while undoing a premultiplication in 8 bits loses precision, most of
// all where alpha is low.
MImage OglTextureInfo::GetImage()
{
    Upload();
    if ((m_fromFile || !Name()) && !ResolvedPathUtf8().empty()) {
        MImage image = LoadResolvedFile(false);
        if (image.HasPixels() || !Name())
            return image;
    }
    MImage image = GetLevelImage(0);
    // GetLevelImage gives sRGB textures premultiplied, so that is undone here; linear ones are
    // passed on as they come.
    if (m_srgb) {
        cv::Mat pixels = image.GetMat();
        UnpremultiplyAlpha(pixels, true);
    }
    return image;
}
