// Drag and drop from other programs into our windows: what a drag offers (IDragData), the
// reference-counted target a window registers (IDropTarget), and the registration calls.
// The backend delivers drags to the registered window under the pointer (or its nearest
// registered ancestor) on that window's thread.
#pragma once

#include "QzWin.h"

#include <cstdint>
#include <string>
#include <vector>

using HRESULT = int32_t;
using ULONG = uint32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064u);
constexpr HRESULT DRAGDROP_E_NOTREGISTERED = static_cast<HRESULT>(0x80040100u);
constexpr HRESULT DRAGDROP_E_ALREADYREGISTERED = static_cast<HRESULT>(0x80040101u);
constexpr HRESULT DRAGDROP_E_INVALIDHWND = static_cast<HRESULT>(0x80040102u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr DWORD DROPEFFECT_NONE = 0;
constexpr DWORD DROPEFFECT_COPY = 1;
constexpr DWORD DROPEFFECT_MOVE = 2;
constexpr DWORD DROPEFFECT_LINK = 4;

// Payload formats a drag may offer.
constexpr UINT CF_TEXT = 1;  // UTF-8 text
constexpr UINT CF_HDROP = 15; // a list of files

struct IID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

constexpr bool operator==(const IID& a, const IID& b)
{
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.data4[i] != b.data4[i])
            return false;
    }
    return true;
}
constexpr bool operator!=(const IID& a, const IID& b) { return !(a == b); }

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDropTarget{0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// What GetData hands over for one format.
struct DragMedium {
    // CF_TEXT: the block as the source sent it. It need not end in a NUL, and may hold one early.
    std::string bytes;
    // CF_HDROP: absolute paths, in the source's order.
    std::vector<std::wstring> files;
};

// The payload of one drag. It lives at least until the drag leaves or drops; targets keep
// no reference and must not use it after DragLeave or Drop returned.
class IDragData {
public:
    // S_OK when the source offers format; answered from what it announced, nothing is fetched.
    virtual HRESULT QueryGetData(UINT format) = 0;
    // S_OK with medium filled; DV_E_FORMATETC when not offered, E_FAIL when the source did not deliver.
    virtual HRESULT GetData(UINT format, DragMedium& medium) = 0;

protected:
    virtual ~IDragData() = default;
};

class IUnknown {
public:
    // S_OK with an added reference in *object, or E_NOINTERFACE with *object null.
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    // Deletes the object when the count reaches 0; returns the new count.
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Points are screen coordinates. effect: in, what the source allows (DROPEFFECT_ bits); out,
// what the target would do. keyState: MK_ bits of the buttons and modifiers held.
class IDropTarget : public IUnknown {
public:
    virtual HRESULT DragEnter(IDragData* data, DWORD keyState, POINT screen, DWORD* effect) = 0;
    // S_OK accepts the point; anything else refuses it, whatever *effect says.
    virtual HRESULT DragOver(DWORD keyState, POINT screen, DWORD* effect) = 0;
    virtual HRESULT DragLeave() = 0;
    // S_OK when the drop was taken.
    virtual HRESULT Drop(IDragData* data, DWORD keyState, POINT screen, DWORD* effect) = 0;
};

// The window layer adds a reference to target and drops it at RevokeDragDrop or when the
// window is destroyed. E_INVALIDARG for a null target, DRAGDROP_E_INVALIDHWND for no window,
// DRAGDROP_E_ALREADYREGISTERED when the window has a target.
HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target);
// DRAGDROP_E_NOTREGISTERED when the window has no target. A drag in progress over the window
// keeps its own reference until it leaves or drops.
HRESULT RevokeDragDrop(HWND hwnd);

namespace qz {

// A drag payload held in memory: for drags started inside the process and for tests.
class MemoryDragData final : public IDragData {
public:
    void SetText(std::string block);
    void SetFiles(std::vector<std::wstring> files);

    HRESULT QueryGetData(UINT format) override;
    HRESULT GetData(UINT format, DragMedium& medium) override;

private:
    bool m_hasText = false;
    bool m_hasFiles = false;
    std::string m_text;
    std::vector<std::wstring> m_files;
};

// The local files of a text/uri-list: file: URIs with an empty or "localhost" host, percent
// escapes decoded. Comments, other schemes, other hosts and malformed escapes are skipped.
std::vector<std::wstring> FilePathsFromUriList(const std::string& uriList);

} // namespace qz
