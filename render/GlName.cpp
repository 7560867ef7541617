/*
 * Ties GL object names to the lifetime of their device, so each is freed at most once and only
 * while that device exists. GlName holds the name, a deleter and a DeviceRef, and Reset asks the
 * DeviceRef for the device before calling the deleter.
 */
#include "GlName.h"

#include "RenderDevice.h"

#include <utility>

DeviceRef::DeviceRef(CRenderDevice* device)
{
    if (device)
        m_device = device->GetLifetime();
}

// The raw pointer does not keep the device alive, so use it at once and do not store it.
CRenderDevice* DeviceRef::Lock() const
{
    const std::shared_ptr<CRenderDevice* const> alive = m_device.lock();
    return alive ? *alive : nullptr;
}

GlName::GlName(CRenderDevice* device, unsigned int name, Deleter deleter)
{
    if (!device || !name || !deleter)
        return;
    m_device = DeviceRef(device);
    m_name = name;
    m_deleter = deleter;
}

GlName::GlName(GlName&& other) noexcept
    : m_device(std::move(other.m_device)), m_name(std::exchange(other.m_name, 0u)),
      m_deleter(std::exchange(other.m_deleter, nullptr))
{
}

GlName& GlName::operator=(GlName&& other) noexcept
{
    if (this != &other) {
        // Frees the name held so far; without the self check above, self-assignment would free the
        // name it should keep.
        Reset();
        m_device = std::move(other.m_device);
        m_name = std::exchange(other.m_name, 0u);
        m_deleter = std::exchange(other.m_deleter, nullptr);
    }
    return *this;
}

void GlName::Reset()
{
    // Device and deleter are read first because Abandon clears both. Emptying before the deleter
    // runs means a nested Reset finds name 0.
    CRenderDevice* device = m_device.Lock();
    const Deleter deleter = m_deleter;
    const unsigned int name = Abandon();
    if (name && device && deleter)
        deleter(*device, name);
}

unsigned int GlName::Abandon()
{
    m_device = DeviceRef();
    m_deleter = nullptr;
    return std::exchange(m_name, 0u);
}

GlName OwnVertexBuffer(CRenderDevice* device, int name)
{
    // Rejected before the cast, which would turn -1 into 4294967295, a nonzero name.
    if (name <= 0)
        return GlName();
    return GlName(device, static_cast<unsigned int>(name), [](CRenderDevice& owner, unsigned int buffer) {
        owner.DeleteVertexBuffer(static_cast<int>(buffer));
    });
}

GlName OwnIndexBuffer(CRenderDevice* device, int name)
{
    if (name <= 0)
        return GlName();
    return GlName(device, static_cast<unsigned int>(name), [](CRenderDevice& owner, unsigned int buffer) {
        owner.DeleteIndexBuffer(static_cast<int>(buffer));
    });
}
