// Drops from other programs through XDND: the exchange with the drag's source, the transfer
// of its data, and the hand-over to the registered targets.
#include "internal/X11Backend.h"

#include "QzDragDrop.h"
#include "QzLog.h"
#include "internal/DropTargets.h"
#include "internal/WinCore.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace qz::internal {
namespace {

constexpr const char* kLogSource = "platform/QzX11Xdnd";
// Version 3 is the oldest whose messages carry what we read.
constexpr long kXdndOldestVersion = 3;
// A source that does not deliver its data within this is given up: the drop carries nothing.
constexpr int64_t kDropFetchTimeoutMs = 2000;
constexpr std::size_t kMaxDropBytes = 64u << 20;
constexpr long kMaxDropTypes = 1024;

// Real time, never the tests' manual clock: a wait on another program must end.
int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

HRESULT XdndDrag::GetData(UINT format, DragMedium& medium)
{
    if (QueryGetData(format) != S_OK)
        return DV_E_FORMATETC;
    Fetched& fetched = format == CF_TEXT ? m_text : m_uris;
    // A source that failed once is not asked again: every move would wait for it.
    if (!fetched.done) {
        fetched.done = true;
        WithCoreLocked([&] {
            if (format == CF_TEXT) {
                for (Atom type : textTypes) {
                    if ((fetched.ok = m_backend.FetchDropData(*this, type, fetched.bytes)))
                        break;
                }
            } else {
                fetched.ok = m_backend.FetchDropData(*this, uriListType, fetched.bytes);
            }
        });
    }
    if (!fetched.ok)
        return E_FAIL;
    medium = DragMedium{};
    if (format == CF_TEXT)
        medium.bytes = fetched.bytes;
    else
        medium.files = qz::FilePathsFromUriList(fetched.bytes);
    return S_OK;
}

void X11Backend::SetDropTargetNative(HWND hwnd, bool registered)
{
    if (registered)
        m_dropWindows.insert(hwnd);
    else
        m_dropWindows.erase(hwnd);
    RefreshDropAware();
}

template <typename Match>
bool X11Backend::WaitForEvent(XEvent& event, int64_t deadline, Match match)
{
    struct Predicate {
        static Bool Test(Display*, XEvent* e, XPointer arg) { return (*reinterpret_cast<Match*>(arg))(*e); }
    };
    XFlush(m_display);
    for (;;) {
        if (XCheckIfEvent(m_display, &event, &Predicate::Test, reinterpret_cast<XPointer>(&match)))
            return true;
        int64_t remaining = deadline - SteadyMs();
        if (remaining <= 0)
            return false;
        pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(remaining));
    }
}

// Under the core's lock. Asks the drag's source for its data as type and waits, bounded,
// for the answer; false when none came or it was unusable.
bool X11Backend::FetchDropData(XdndDrag& drag, Atom type, std::string& bytes)
{
    bytes.clear();
    int64_t deadline = SteadyMs() + kDropFetchTimeoutMs;
    ::Window requestor = drag.target;
    // INCR transfers arrive as property changes.
    XSelectInput(m_display, requestor, kEventMask | PropertyChangeMask);
    XDeleteProperty(m_display, requestor, m_dropDataAtom);
    XConvertSelection(m_display, m_xdndSelection, type, m_dropDataAtom, requestor, drag.time);
    bool ok = false;
    XEvent event;
    if (WaitForEvent(event, deadline, [&](const XEvent& e) {
            // The target too: a late answer to an earlier request is not this one.
            return e.type == SelectionNotify && e.xselection.requestor == requestor &&
                   e.xselection.selection == m_xdndSelection && e.xselection.target == type;
        })) {
        if (event.xselection.property != None) {
            Atom actual = None;
            ok = ReadProperty(requestor, m_dropDataAtom, bytes, actual);
            if (ok && actual == m_incrAtom)
                ok = ReadIncremental(requestor, bytes, deadline);
        }
    } else if (qz::GetLogLevel() >= 3) {
        qz::WriteLogRaw("the drag source did not deliver its data in time", kLogSource, __LINE__, 3);
    }
    XDeleteProperty(m_display, requestor, m_dropDataAtom);
    XSelectInput(m_display, requestor, kEventMask);
    XFlush(m_display);
    if (!ok)
        bytes.clear();
    return ok;
}

// XdndAware goes on the top-level X window: sources look no deeper. A top-level carries it
// while any window inside it has a registered target.
void X11Backend::RefreshDropAware()
{
    std::set<::Window> wanted;
    for (HWND hwnd : m_dropWindows) {
        auto it = m_windows.find(hwnd);
        if (it != m_windows.end()) {
            if (::Window top = TopOf(it->second))
                wanted.insert(top);
        }
    }
    for (::Window top : m_awareTops) {
        if (!wanted.count(top) && m_handles.count(top))
            XDeleteProperty(m_display, top, m_xdndAware);
    }
    Atom version = kXdndVersion;
    for (::Window top : wanted) {
        if (!m_awareTops.count(top))
            XChangeProperty(m_display, top, m_xdndAware, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&version), 1);
    }
    m_awareTops = std::move(wanted);
    XFlush(m_display);
}

// The whole of an 8-bit property. actual: its type (INCR announces a transfer in parts).
bool X11Backend::ReadProperty(::Window window, Atom property, std::string& bytes, Atom& actual)
{
    long offset = 0;
    for (;;) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, property, offset, 1 << 16, False, AnyPropertyType, &actual,
                               &format, &count, &after, &data) != Success)
            return false;
        bool usable = actual == m_incrAtom || (format == 8 && bytes.size() + count <= kMaxDropBytes);
        if (usable && format == 8 && data)
            bytes.append(reinterpret_cast<const char*>(data), count);
        if (data)
            XFree(data);
        if (!usable || actual == None)
            return false;
        if (actual == m_incrAtom)
            return true;
        if (after == 0)
            return true;
        offset += static_cast<long>(count / 4);
    }
}

bool X11Backend::ReadIncremental(::Window requestor, std::string& bytes, int64_t deadline)
{
    bytes.clear();
    auto newPart = [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == m_dropDataAtom &&
               e.xproperty.state == PropertyNewValue;
    };
    // The source writing INCR itself was a new value too; it is not a part.
    XEvent stale;
    while (WaitForEvent(stale, 0, newPart)) {
    }
    // Deleting the INCR property asks the source for the first part.
    XDeleteProperty(m_display, requestor, m_dropDataAtom);
    for (;;) {
        XEvent event;
        if (!WaitForEvent(event, deadline, newPart)) {
            if (qz::GetLogLevel() >= 3)
                qz::WriteLogRaw("the drag source did not deliver its data in time", kLogSource, __LINE__, 3);
            return false;
        }
        std::string part;
        Atom actual = None;
        if (!ReadProperty(requestor, m_dropDataAtom, part, actual) || actual == m_incrAtom ||
            bytes.size() + part.size() > kMaxDropBytes)
            return false;
        XDeleteProperty(m_display, requestor, m_dropDataAtom);
        XFlush(m_display);
        if (part.empty())
            return true;
        bytes += part;
    }
}

DWORD X11Backend::EffectOfAction(Atom action) const
{
    if (action == m_xdndActionMove)
        return DROPEFFECT_MOVE;
    if (action == m_xdndActionLink)
        return DROPEFFECT_LINK;
    return DROPEFFECT_COPY; // copy, ask, private: copying is what every source offers
}

Atom X11Backend::ActionOfEffect(DWORD effect) const
{
    if (effect & DROPEFFECT_MOVE)
        return m_xdndActionMove;
    if (effect & DROPEFFECT_COPY)
        return m_xdndActionCopy;
    if (effect & DROPEFFECT_LINK)
        return m_xdndActionLink;
    return None;
}

DWORD X11Backend::PointerKeys()
{
    ::Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    if (!XQueryPointer(m_display, m_root, &root, &child, &rootX, &rootY, &x, &y, &mask))
        return 0;
    DWORD keys = 0;
    if (mask & Button1Mask) keys |= MK_LBUTTON;
    if (mask & Button2Mask) keys |= MK_MBUTTON;
    if (mask & Button3Mask) keys |= MK_RBUTTON;
    if (mask & ShiftMask) keys |= MK_SHIFT;
    if (mask & ControlMask) keys |= MK_CONTROL;
    return keys;
}

void X11Backend::SendXdnd(const XdndDrag& drag, Atom type, long l1, long l2, long l3, long l4)
{
    XEvent reply{};
    reply.xclient.type = ClientMessage;
    reply.xclient.display = m_display;
    reply.xclient.window = drag.source;
    reply.xclient.message_type = type;
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = static_cast<long>(drag.target);
    reply.xclient.data.l[1] = l1;
    reply.xclient.data.l[2] = l2;
    reply.xclient.data.l[3] = l3;
    reply.xclient.data.l[4] = l4;
    XSendEvent(m_display, drag.source, False, NoEventMask, &reply);
    XFlush(m_display);
}

// Under the core's lock, from Pump. The targets run later, from the window's thread.
void X11Backend::HandleXdnd(HWND top, const XClientMessageEvent& message)
{
    const long* l = message.data.l;
    auto source = static_cast<::Window>(l[0]);
    Atom type = message.message_type;
    if (type == m_xdndEnter) {
        long version = (l[1] >> 24) & 0xFF;
        if (!m_awareTops.count(message.window) || version < kXdndOldestVersion || version > kXdndVersion)
            return;
        auto drag = std::make_shared<XdndDrag>(*this, source, message.window);
        drag->version = version;
        std::vector<Atom> types;
        if (l[1] & 1)
            types = TypeList(source);
        // The message's three types stand in when the list cannot be read.
        if (types.empty()) {
            for (int i = 2; i < 5; ++i) {
                if (l[i])
                    types.push_back(static_cast<Atom>(l[i]));
            }
        }
        bool utf8 = std::count(types.begin(), types.end(), m_utf8Atom) > 0;
        bool plain = std::count(types.begin(), types.end(), m_plainUtf8Atom) > 0;
        if (utf8)
            drag->textTypes.push_back(m_utf8Atom);
        if (plain)
            drag->textTypes.push_back(m_plainUtf8Atom);
        if (std::count(types.begin(), types.end(), m_uriListAtom))
            drag->uriListType = m_uriListAtom;
        m_drag = drag;
        return;
    }
    // A drag already under way is finished even if the window stopped taking drops.
    if (!m_drag || m_drag->source != source || m_drag->target != message.window)
        return;
    std::shared_ptr<XdndDrag> drag = m_drag;
    if (type == m_xdndPosition) {
        POINT screen{static_cast<int16_t>((l[2] >> 16) & 0xFFFF), static_cast<int16_t>(l[2] & 0xFFFF)};
        drag->time = static_cast<Time>(l[3]);
        DWORD allowed = EffectOfAction(static_cast<Atom>(l[4]));
        DWORD keys = PointerKeys();
        QueueTaskLocked(top, [this, drag, top, screen, allowed, keys] {
            if (drag->finished)
                return;
            DWORD effect = allowed;
            drag->lastPoint = screen;
            drag->lastAllowed = allowed;
            HRESULT result;
            if (!drag->entered) {
                drag->entered = true;
                m_deliveredDrag = drag;
                result = DeliverDragEnter(top, drag.get(), keys, screen, &effect);
            } else {
                result = DeliverDragOver(top, keys, screen, &effect);
            }
            bool accept = result == S_OK && effect != DROPEFFECT_NONE;
            // Every move is asked for: the handler decides point by point.
            WithCoreLocked([&] { SendXdnd(*drag, m_xdndStatus, accept ? 3 : 2, 0, 0, accept ? ActionOfEffect(effect) : None); });
        });
    } else if (type == m_xdndLeave) {
        m_drag.reset();
        QueueTaskLocked(top, [this, drag] {
            if (drag->entered && !drag->finished)
                DeliverDragLeave();
            drag->finished = true;
            if (m_deliveredDrag == drag)
                m_deliveredDrag.reset();
        });
    } else if (type == m_xdndDrop) {
        m_drag.reset();
        drag->time = static_cast<Time>(l[2]);
        DWORD keys = PointerKeys();
        QueueTaskLocked(top, [this, drag, top, keys] {
            bool accepted = false;
            DWORD effect = drag->lastAllowed;
            // A drop never preceded by a position was never over a target.
            if (drag->entered && !drag->finished)
                accepted = DeliverDrop(top, keys, drag->lastPoint, &effect) == S_OK && effect != DROPEFFECT_NONE;
            drag->finished = true;
            if (m_deliveredDrag == drag)
                m_deliveredDrag.reset();
            WithCoreLocked([&] {
                SendXdnd(*drag, m_xdndFinished, accepted ? 1 : 0, accepted ? ActionOfEffect(effect) : None, 0, 0);
            });
        });
    }
}

std::vector<Atom> X11Backend::TypeList(::Window source)
{
    std::vector<Atom> types;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(m_display, source, m_xdndTypeList, 0, kMaxDropTypes, False, XA_ATOM, &actual, &format,
                           &count, &after, &data) == Success &&
        actual == XA_ATOM && format == 32 && data) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count; ++i)
            types.push_back(static_cast<Atom>(atoms[i]));
    }
    if (data)
        XFree(data);
    return types;
}

} // namespace qz::internal
