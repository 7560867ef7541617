// Device contexts and GL contexts, forwarded to the backend under the core's lock.
#include "QzGL.h"

#include "internal/WinBackend.h"
#include "internal/WinCore.h"

namespace {

// What this thread last made current with success. GetCurrentContext and GetCurrentDC answer from
// it without the lock or the backend.
struct Current {
    HDC dc = nullptr;
    HGLRC context = nullptr;
};

thread_local Current t_current;

// GetDC returns the window handle itself under another type, so casting back recovers the window.
HWND WindowOf(HDC dc) { return reinterpret_cast<HWND>(dc); }

// Runs action on the backend inside WithCoreLocked and carries its result out through a local
// variable. That result starts value-initialized and is then assigned, so action must return a
// value of a type that allows both. The decltype expressions only name the type and call nothing.
template <class F>
auto Locked(F action) -> decltype(action(qz::internal::BackendLocked()))
{
    decltype(action(qz::internal::BackendLocked())) result{};
    qz::internal::WithCoreLocked([&] { result = action(qz::internal::BackendLocked()); });
    return result;
}

} // namespace

// A device context names its window; there is nothing to allocate or give back.
HDC GetDC(HWND hwnd) { return IsWindow(hwnd) ? reinterpret_cast<HDC>(hwnd) : nullptr; }

// Returns 1 only when dc is the one GetDC gives for this window; a null hwnd gives 0.
int ReleaseDC(HWND hwnd, HDC dc) { return hwnd && reinterpret_cast<HDC>(hwnd) == dc ? 1 : 0; }

namespace qz::gl {

using internal::WinBackend;

bool IsExtensionSupported(HDC dc, const char* name)
{
    if (!dc || !name)
        return false;
    return Locked([&](WinBackend& b) { return b.GlExtension(WindowOf(dc), name); });
}

int ChooseConfigs(HDC dc, const ConfigRequest& request, int* ids, int capacity)
{
    if (!dc || !ids || capacity <= 0)
        return 0;
    return Locked([&](WinBackend& b) { return b.GlChooseConfigs(WindowOf(dc), request, ids, capacity); });
}

bool DescribeConfig(HDC dc, int id, ConfigInfo& info)
{
    if (!dc)
        return false;
    return Locked([&](WinBackend& b) { return b.GlDescribeConfig(WindowOf(dc), id, info); });
}

bool SetWindowConfig(HDC dc, int id)
{
    if (!dc)
        return false;
    return Locked([&](WinBackend& b) { return b.GlSetWindowConfig(WindowOf(dc), id); });
}

int GetWindowConfig(HDC dc)
{
    if (!dc)
        return 0;
    return Locked([&](WinBackend& b) { return b.GlWindowConfig(WindowOf(dc)); });
}

HGLRC CreateContext(HDC dc, HGLRC share, int major, int minor, bool coreProfile)
{
    if (!dc)
        return nullptr;
    return Locked([&](WinBackend& b) { return b.GlCreateContext(WindowOf(dc), share, major, minor, coreProfile, false); });
}

HGLRC CreateLegacyContext(HDC dc, HGLRC share)
{
    if (!dc)
        return nullptr;
    // Uses the same backend call as CreateContext, with version 0.0, no core profile and the last
    // flag set.
    return Locked([&](WinBackend& b) { return b.GlCreateContext(WindowOf(dc), share, 0, 0, false, true); });
}

bool DeleteContext(HGLRC context)
{
    if (!context)
        return false;
    // Released from this thread before the deletion, so that t_current does not go on naming a
    // deleted context. MakeCurrent takes the lock itself and is therefore called outside Locked.
    if (t_current.context == context)
        MakeCurrent(nullptr, nullptr);
    return Locked([&](WinBackend& b) { return b.GlDeleteContext(context); });
}

bool MakeCurrent(HDC dc, HGLRC context)
{
    // With a null context the window is passed as null too, whatever dc holds.
    bool ok = Locked([&](WinBackend& b) { return b.GlMakeCurrent(context ? WindowOf(dc) : nullptr, context); });
    // Changed only on success: after a failed call the thread's earlier pair is still reported.
    if (ok)
        t_current = context ? Current{dc, context} : Current{};
    return ok;
}

HGLRC GetCurrentContext() { return t_current.context; }

HDC GetCurrentDC() { return t_current.dc; }

bool SwapBuffers(HDC dc)
{
    if (!dc)
        return false;
    return Locked([&](WinBackend& b) { return b.GlSwap(WindowOf(dc)); });
}

void* GetProcAddress(const char* name)
{
    if (!name)
        return nullptr;
    return Locked([&](WinBackend& b) { return b.GlProc(name); });
}

} // namespace qz::gl
