// Drop target registration, delivery of the drag in progress, and the payload helpers.
#include "QzDragDrop.h"

#include "QzUnicode.h"
#include "internal/DropTargets.h"
#include "internal/WinBackend.h"
#include "internal/WinCore.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

namespace qz::internal {
namespace {

// The drag in progress. data is borrowed from the caller of DeliverDragEnter, while target carries
// a reference that whoever detaches it must release. window and target are set and cleared
// together.
struct DragSession {
    IDragData* data = nullptr;
    HWND window = nullptr;
    IDropTarget* target = nullptr; // our own reference
};

// The mutex guards both the map and the session. Targets get DragEnter, DragOver, DragLeave and
// Drop with it released, because a target may call RevokeDragDrop from inside them and std::mutex
// cannot be locked twice by one thread.
struct DropState {
    std::mutex mutex;
    std::map<HWND, IDropTarget*> targets; // each with the window layer's reference
    DragSession session;
};

DropState& State()
{
    static DropState* state = new DropState; // windows are still destroyed at exit
    return *state;
}

// Climbs only through WS_CHILD windows, so a window without that style ends the walk even if
// GetParent would name another. A null hwnd gives false.
bool IsSelfOrDescendant(HWND hwnd, HWND ancestor)
{
    for (HWND h = hwnd; h; h = (GetWindowLongW(h, GWL_STYLE) & WS_CHILD) ? GetParent(h) : nullptr) {
        if (h == ancestor)
            return true;
    }
    return false;
}

// The registered window for a point, with a reference to its target for the caller.
HWND TargetAt(HWND within, POINT screen, IDropTarget** target)
{
    *target = nullptr;
    HWND h = WindowFromPoint(screen);
    // A hit outside within, or no hit, starts the search at within itself. With a null within the
    // hit test alone decides.
    if (within && !IsSelfOrDescendant(h, within))
        h = within;
    while (h) {
        {
            DropState& state = State();
            std::lock_guard<std::mutex> guard(state.mutex);
            auto it = state.targets.find(h);
            // The reference is added under the mutex, so a revoke on another thread cannot release
            // the last one between the lookup and AddRef.
            if (it != state.targets.end()) {
                *target = it->second;
                (*target)->AddRef();
                return h;
            }
        }
        h = (GetWindowLongW(h, GWL_STYLE) & WS_CHILD) ? GetParent(h) : nullptr;
    }
    return nullptr;
}

// Takes the session's target away from it; the caller leaves it and releases it.
IDropTarget* DetachTarget()
{
    DropState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    // The exchange under the mutex hands the reference to one caller only, so a target is not left
    // twice for one entry. The session keeps its data, which Retarget passes to the next target.
    IDropTarget* target = std::exchange(state.session.target, nullptr);
    state.session.window = nullptr;
    return target;
}

// Uses up the caller's reference. Call it without the mutex, since DragLeave runs the target's own
// code.
void LeaveTarget(IDropTarget* target)
{
    if (!target)
        return;
    target->DragLeave();
    target->Release();
}

// Moves the session onto the target for the point, leaving the one it was over. True when
// the session now has a target; entered tells whether it was entered just now.
bool Retarget(HWND within, DWORD keyState, POINT screen, DWORD* effect, bool& entered, HRESULT& enterResult)
{
    entered = false;
    IDropTarget* found = nullptr;
    HWND hwnd = TargetAt(within, screen, &found);
    DropState& state = State();
    IDragData* data = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // The target is compared as well as the window: a window revoked and registered again
        // during the drag has a new target, which must get its own DragEnter.
        if (hwnd && hwnd == state.session.window && found == state.session.target) {
            found->Release(); // the session holds one already
            return true;
        }
        data = state.session.data;
    }
    // The old target is left before the new one is entered. When nothing was found the drag stays
    // open with its data, so a later move can still enter a target.
    LeaveTarget(DetachTarget());
    if (!found)
        return false;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.session.window = hwnd;
        // The reference from TargetAt passes to the session here, so it is not released in this
        // function.
        state.session.target = found;
    }
    found->AddRef(); // kept alive through the call even if the window goes inside it
    // The result is only reported. A target that refuses here stays the session's target and still
    // gets DragOver on later moves.
    enterResult = found->DragEnter(data, keyState, screen, effect);
    found->Release();
    entered = true;
    return true;
}

// Returns an added reference that the caller releases, or null when the session has no target.
IDropTarget* CurrentTarget()
{
    DropState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.session.target)
        state.session.target->AddRef();
    return state.session.target;
}

} // namespace

HRESULT DeliverDragEnter(HWND within, IDragData* data, DWORD keyState, POINT screen, DWORD* effect)
{
    if (!effect)
        return E_INVALIDARG;
    // Ends a session that was never closed, so its target gets DragLeave before the new data
    // replaces the old.
    DeliverDragLeave();
    {
        DropState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        // Must be stored before Retarget, which reads the data from the session to pass it to
        // DragEnter.
        state.session.data = data;
    }
    bool entered = false;
    HRESULT result = S_FALSE;
    if (!Retarget(within, keyState, screen, effect, entered, result)) {
        *effect = DROPEFFECT_NONE;
        return S_FALSE;
    }
    return result;
}

HRESULT DeliverDragOver(HWND within, DWORD keyState, POINT screen, DWORD* effect)
{
    if (!effect)
        return E_INVALIDARG;
    bool entered = false;
    HRESULT result = S_FALSE;
    if (!Retarget(within, keyState, screen, effect, entered, result)) {
        *effect = DROPEFFECT_NONE;
        return S_FALSE;
    }
    // The move that enters a target is answered by DragEnter alone; DragOver starts with the next
    // move.
    if (entered)
        return result;
    IDropTarget* target = CurrentTarget();
    // The session can lose its target after Retarget has let go of the mutex, for instance through
    // ForgetDropTarget.
    if (!target) {
        *effect = DROPEFFECT_NONE;
        return S_FALSE;
    }
    result = target->DragOver(keyState, screen, effect);
    target->Release();
    return result;
}

void DeliverDragLeave()
{
    // The target is left first and the data cleared afterwards.
    LeaveTarget(DetachTarget());
    DropState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.session.data = nullptr;
}

HRESULT DeliverDrop(HWND within, DWORD keyState, POINT screen, DWORD* effect)
{
    if (!effect)
        return E_INVALIDARG;
    // DragEnter writes its answer over *effect. If the source allows 3 (copy and move) and
    // entering answers 1, Drop must still be offered 3.
    DWORD allowed = *effect;
    bool entered = false;
    HRESULT result = S_FALSE;
    // A drop at a point no move has reached still enters the target there first, so Drop comes
    // after a DragEnter.
    bool over = Retarget(within, keyState, screen, effect, entered, result);
    *effect = allowed; // the drop answers for itself, whatever entering said
    // Detached before Drop is called, so a window destroyed inside Drop finds no session target
    // and sends no DragLeave.
    IDropTarget* target = DetachTarget();
    IDragData* data = nullptr;
    {
        DropState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        data = std::exchange(state.session.data, nullptr);
    }
    if (!over || !target) {
        if (target)
            target->Release();
        *effect = DROPEFFECT_NONE;
        return S_FALSE;
    }
    result = target->Drop(data, keyState, screen, effect);
    target->Release();
    // Success codes other than S_OK, such as S_FALSE, also count as a drop not taken.
    if (result != S_OK)
        *effect = DROPEFFECT_NONE;
    return result;
}

// Removes the window's registration and, unlike RevokeDragDrop, also ends the session's stay over
// it. Both references are taken out under one lock and released after it.
void ForgetDropTarget(HWND hwnd)
{
    DropState& state = State();
    IDropTarget* leaving = nullptr;
    IDropTarget* registered = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (state.session.window == hwnd) {
            leaving = std::exchange(state.session.target, nullptr);
            state.session.window = nullptr;
        }
        auto it = state.targets.find(hwnd);
        if (it != state.targets.end()) {
            registered = it->second;
            state.targets.erase(it);
        }
    }
    LeaveTarget(leaving);
    if (registered) {
        // The backend is called once the mutex is free; nothing here enters WithCoreLocked while
        // holding it.
        WithCoreLocked([&] { BackendLocked().SetDropTargetNative(hwnd, false); });
        registered->Release();
    }
}

void ForgetAllDropTargets()
{
    DropState& state = State();
    std::map<HWND, IDropTarget*> targets;
    IDropTarget* leaving = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        // Swapping the map out lets the loop below run without the mutex, so a target's Release
        // may call back into the registration functions.
        targets.swap(state.targets);
        leaving = std::exchange(state.session.target, nullptr);
        state.session = DragSession{};
    }
    LeaveTarget(leaving);
    for (auto& [hwnd, target] : targets) {
        // The init-capture copies hwnd, because before C++20 a lambda cannot capture a structured
        // binding directly.
        WithCoreLocked([&, hwnd = hwnd] { BackendLocked().SetDropTargetNative(hwnd, false); });
        target->Release();
    }
}

} // namespace qz::internal

using namespace qz::internal;

HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target)
{
    if (!target)
        return E_INVALIDARG;
    if (!hwnd || !IsWindow(hwnd))
        return DRAGDROP_E_INVALIDHWND;
    {
        DropState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        // emplace leaves an existing entry alone, and the reference is added only after a
        // successful insert, still under the mutex so that a revoke cannot release it first.
        if (!state.targets.emplace(hwnd, target).second)
            return DRAGDROP_E_ALREADYREGISTERED;
        target->AddRef();
    }
    WithCoreLocked([&] { BackendLocked().SetDropTargetNative(hwnd, true); });
    return S_OK;
}

// Leaves the session untouched: the next Retarget no longer finds this target in the map and sends
// it DragLeave then.
HRESULT RevokeDragDrop(HWND hwnd)
{
    IDropTarget* target = nullptr;
    {
        DropState& state = State();
        std::lock_guard<std::mutex> guard(state.mutex);
        auto it = state.targets.find(hwnd);
        if (it == state.targets.end())
            return DRAGDROP_E_NOTREGISTERED;
        target = it->second;
        state.targets.erase(it);
    }
    WithCoreLocked([&] { BackendLocked().SetDropTargetNative(hwnd, false); });
    target->Release();
    return S_OK;
}

namespace qz {

void MemoryDragData::SetText(std::string block)
{
    m_text = std::move(block);
    // A separate flag, so an empty block still counts as offered text.
    m_hasText = true;
}

void MemoryDragData::SetFiles(std::vector<std::wstring> files)
{
    m_files = std::move(files);
    m_hasFiles = true;
}

HRESULT MemoryDragData::QueryGetData(UINT format)
{
    if ((format == CF_TEXT && m_hasText) || (format == CF_HDROP && m_hasFiles))
        return S_OK;
    return DV_E_FORMATETC;
}

HRESULT MemoryDragData::GetData(UINT format, DragMedium& medium)
{
    if (QueryGetData(format) != S_OK)
        return DV_E_FORMATETC;
    // Clears what an earlier call left for the other format. When the format is not offered,
    // medium stays as it was.
    medium = DragMedium{};
    if (format == CF_TEXT)
        medium.bytes = m_text;
    else
        medium.files = m_files;
    return S_OK;
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool EqualsIgnoringCase(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        // The casts matter: tolower is undefined for a negative char, which UTF-8 bytes can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && !b[i];
}

bool IsLocalHost(const std::string& host)
{
    if (host.empty() || EqualsIgnoringCase(host, "localhost"))
        return true;
    // Zeroed, with the last byte withheld from gethostname, so the name is terminated even when it
    // is cut.
    char name[HOST_NAME_MAX + 1] = {};
    return gethostname(name, sizeof name - 1) == 0 && EqualsIgnoringCase(host, name);
}

// The decoded path of one file: URI, or false.
bool PathOfUri(const std::string& uri, std::string& path)
{
    if (uri.size() < 5 || !EqualsIgnoringCase(uri.substr(0, 5), "file:"))
        return false;
    std::string rest = uri.substr(5);
    std::string encoded;
    // For "//localhost/tmp/a" the slash is at 11, the host is the 9 characters from 2, and
    // "/tmp/a" is kept. "///tmp/a" gives an empty host.
    if (rest.compare(0, 2, "//") == 0) {
        std::size_t slash = rest.find('/', 2);
        if (slash == std::string::npos || !IsLocalHost(rest.substr(2, slash - 2)))
            return false;
        encoded = rest.substr(slash);
    } else if (!rest.empty() && rest[0] == '/') {
        encoded = rest;
    } else {
        return false;
    }
    path.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c != '%') {
            path += c;
            continue;
        }
        int high = i + 2 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
        int low = high >= 0 ? HexValue(encoded[i + 2]) : -1;
        // A NUL cannot be part of a path; a broken escape leaves the name unknown.
        if (low < 0 || (high == 0 && low == 0))
            return false;
        // "%20" gives 2 * 16 + 0 = 32, a space. The result is not decoded again, so "%2541"
        // becomes "%41".
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace

std::vector<std::wstring> FilePathsFromUriList(const std::string& uriList)
{
    std::vector<std::wstring> paths;
    std::size_t start = 0;
    // start may equal the size, which gives one last empty line; start then passes the size and
    // the loop ends.
    while (start <= uriList.size()) {
        std::size_t end = uriList.find('\n', start);
        if (end == std::string::npos)
            end = uriList.size();
        std::size_t first = start, last = end;
        while (first < last && (uriList[first] == ' ' || uriList[first] == '\t'))
            ++first;
        while (last > first && (uriList[last - 1] == '\r' || uriList[last - 1] == ' ' || uriList[last - 1] == '\t'))
            --last;
        std::string line = uriList.substr(first, last - first);
        std::string path;
        if (!line.empty() && line[0] != '#' && line.find('\0') == std::string::npos && PathOfUri(line, path))
            paths.push_back(utf2Wide(path));
        start = end + 1;
    }
    return paths;
}

} // namespace qz
