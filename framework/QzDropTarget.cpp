/*
 * Turns the platform's drag callbacks into questions to a QzDropTargetHandler. DragEnter attaches
 * the drag data to m_data, DragOver and Drop pass that object on with client coordinates, and
 * DragLeave or the end of Drop detaches it. The handler reads the payload by kind, as text or as a
 * file path.
 */
#include "QzDropTarget.h"

#include "QzWnd.h"

#include "TextConv.h"

#include <cstring>

namespace {

UINT FormatOfKind(int kind)
{
    // 0 stands for an unknown kind; both callers test for it before they ask the drag data.
    if (kind == kDropKindText)
        return CF_TEXT;
    if (kind == kDropKindFile)
        return CF_HDROP;
    return 0;
}

// Move wins whenever the source allows it, otherwise copy: copy|move (1|2) gives move, copy alone
// gives copy.
DWORD ApplyEffectRule(DWORD allowed) { return (allowed & DROPEFFECT_MOVE) ? DROPEFFECT_MOVE : DROPEFFECT_COPY; }

} // namespace

bool QzDropDataObject_Native::HasFormat(int kind)
{
    UINT format = FormatOfKind(kind);
    // Only asks whether the format is on offer; no payload is fetched, so it suits repeated calls
    // during a drag.
    return m_data && format && m_data->QueryGetData(format) == S_OK;
}

std::wstring QzDropDataObject_Native::GetData(int kind)
{
    UINT format = FormatOfKind(kind);
    DragMedium medium;
    if (!m_data || !format || m_data->GetData(format, medium) != S_OK)
        return {};
    std::wstring out;
    if (format == CF_TEXT) {
        // The block need not be terminated: stop at its end.
        const char* bytes = medium.bytes.data();
        const void* nul = std::memchr(bytes, 0, medium.bytes.size());
        // The bytes "ab", NUL, "x" give length 2; without a NUL the whole block counts.
        std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : medium.bytes.size();
        Utf8ToWide(out, std::string(bytes, length));
    } else if (!medium.files.empty()) {
        out = medium.files.front();
    }
    return out;
}

QzOleDropTarget::QzOleDropTarget(QzDropTargetHandler* handler, QzWnd* wnd) : m_handler(handler), m_wnd(wnd) {}

HRESULT QzOleDropTarget::QueryInterface(const IID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    // Each successful query hands out a reference that the caller must release; a failed one sets
    // the pointer to null.
    if (iid == IID_IUnknown || iid == IID_IDropTarget) {
        AddRef();
        *object = static_cast<IDropTarget*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG QzOleDropTarget::AddRef() { return static_cast<ULONG>(++m_refCount); }

ULONG QzOleDropTarget::Release()
{
    // The count is kept in a local because the member is gone after delete this.
    int32_t count = --m_refCount;
    if (count == 0)
        delete this;
    return static_cast<ULONG>(count);
}

HRESULT QzOleDropTarget::DragEnter(IDragData* data, DWORD keyState, POINT screen, DWORD* effect)
{
    // The handler is not asked yet: entering is always accepted, and DragOver decides for each
    // position.
    m_data.Attach(data);
    if (effect)
        *effect = ApplyEffectRule(*effect);
    return S_OK;
}

HRESULT QzOleDropTarget::DragOver(DWORD keyState, POINT screen, DWORD* effect)
{
    if (!effect)
        return E_INVALIDARG;
    POINT client = screen;
    if (m_wnd)
        m_wnd->ScreenToClient(client);
    // A refusal leaves *effect as it came in.
    if (!m_handler || !m_handler->CanDrop(m_data, client.x, client.y))
        return S_FALSE;
    *effect = ApplyEffectRule(*effect);
    return S_OK;
}

HRESULT QzOleDropTarget::DragLeave()
{
    m_data.Attach(nullptr);
    return S_OK;
}

HRESULT QzOleDropTarget::Drop(IDragData* data, DWORD keyState, POINT screen, DWORD* effect)
{
    if (!effect)
        return E_INVALIDARG;
    // The drop's own data: the same as at DragEnter, and there even without one.
    m_data.Attach(data);
    // The drag data end with the drop: keep no pointer to them, even when the handler throws.
    struct Detach {
        QzDropDataObject_Native& data;
        ~Detach() { data.Attach(nullptr); }
    } detach{m_data};
    POINT client = screen;
    if (m_wnd)
        m_wnd->ScreenToClient(client);
    bool taken = m_handler && m_handler->Drop(m_data, client.x, client.y);
    if (!taken)
        return S_FALSE;
    *effect = ApplyEffectRule(*effect);
    return S_OK;
}
