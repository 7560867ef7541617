// A GL object name held together with the device that made it. Move-only: the owner frees the
// name through its device when reset or destroyed, and once that device is gone it forgets the
// name without a call, since the device's context took the object with it.
#pragma once

#include <memory>

class CRenderDevice;

// A reference to a device that knows when the device has been destroyed.
class DeviceRef {
public:
    DeviceRef() = default;
    explicit DeviceRef(CRenderDevice* device);

    // The device while it lives; null once it is destroyed or when none was given.
    CRenderDevice* Lock() const;
    // True only while device lives and is the one referred to.
    bool Is(const CRenderDevice* device) const { return device && Lock() == device; }

private:
    std::weak_ptr<CRenderDevice* const> m_device;
};

class GlName {
public:
    // Frees name on the device; called only while the device lives.
    using Deleter = void (*)(CRenderDevice& device, unsigned int name);

    GlName() = default;
    // An owner of nothing when name is 0 or device is null.
    GlName(CRenderDevice* device, unsigned int name, Deleter deleter);
    ~GlName() { Reset(); }
    GlName(const GlName&) = delete;
    GlName& operator=(const GlName&) = delete;
    GlName(GlName&& other) noexcept;
    GlName& operator=(GlName&& other) noexcept;

    unsigned int Get() const { return m_name; }
    explicit operator bool() const { return m_name != 0; }
    bool IsOwnedBy(const CRenderDevice* device) const { return m_name != 0 && m_device.Is(device); }
    // Frees the name now when its device still lives; the owner is empty afterwards.
    void Reset();
    // Empties the owner without freeing, for a name whose context is gone or lost.
    unsigned int Abandon();

private:
    DeviceRef m_device;
    unsigned int m_name = 0;
    Deleter m_deleter = nullptr;
};

// Owners of names from the device's CreateVertexBuffer family and its index buffers; the name is
// the int those calls return (0 or less owns nothing).
GlName OwnVertexBuffer(CRenderDevice* device, int name);
GlName OwnIndexBuffer(CRenderDevice* device, int name);
