// Drag and drop into a window: the payload of the current drag as the handler sees it, the
// handler that decides what a window accepts and what a drop does, and the target that
// connects the two to a window.
#pragma once

#include "QzDragDrop.h"

#include <cstdint>
#include <string>

// Payload kinds a drag may carry.
constexpr int kDropKindText = 0; // UTF-8 text
constexpr int kDropKindFile = 1; // a list of files; GetData gives the first

class QzDropDataObject {
public:
    virtual ~QzDropDataObject() = default;
    virtual bool HasFormat(int kind) = 0;
    // Empty when the drag carries no payload of that kind.
    virtual std::wstring GetData(int kind) = 0;
};

// What a drop target asks while a drag is over its window; x and y are client coordinates.
class QzDropTargetHandler {
public:
    virtual ~QzDropTargetHandler() = default;
    virtual bool CanDrop(QzDropDataObject& data, int x, int y) = 0;
    virtual bool Drop(QzDropDataObject& data, int x, int y) = 0;
};

class QzWnd;

// The payload of the drag in progress, read through the platform's drag data.
class QzDropDataObject_Native : public QzDropDataObject {
public:
    // Not owned; valid from DragEnter until the drag leaves or drops.
    void Attach(IDragData* data) { m_data = data; }
    IDragData* Attached() const { return m_data; }

    // Kinds other than text and file: false.
    bool HasFormat(int kind) override;
    // Text is read up to its first NUL or the end of its block; for files, the full first path.
    std::wstring GetData(int kind) override;

private:
    IDragData* m_data = nullptr;
};

// The drop target a window registers: asks the handler at every move and on the drop. Its
// count starts at 1; Release deletes it at 0. Calls come on the window's thread.
class QzOleDropTarget : public IDropTarget {
public:
    // Neither is owned; the window outlives the target's use of it (a destroyed window's
    // drag leaves first).
    QzOleDropTarget(QzDropTargetHandler* handler, QzWnd* wnd);

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT DragEnter(IDragData* data, DWORD keyState, POINT screen, DWORD* effect) override;
    HRESULT DragOver(DWORD keyState, POINT screen, DWORD* effect) override;
    HRESULT DragLeave() override;
    HRESULT Drop(IDragData* data, DWORD keyState, POINT screen, DWORD* effect) override;

private:
    ~QzOleDropTarget() override = default;

    int32_t m_refCount = 1;
    QzDropTargetHandler* m_handler;
    QzWnd* m_wnd;
    QzDropDataObject_Native m_data;
};
