/*
 * Checks how a drop target turns drag events into handler calls, result codes and drop effects,
 * and how the data object reads a payload. An event reaches QzOleDropTarget, which gives the
 * handler the data and a point and translates its yes or no for the drag source. DragOver carries
 * no data of its own, so DragEnter has to come first in a drag. Some tests call a target directly,
 * while others register one on a window and go through the qz::headless functions with screen
 * coordinates.
 */
#include "QzDropTarget.h"

#include "FrameworkTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Answers as the test tells it to and keeps the arguments of each call in order. The file is read
// even if the format is missing, so an empty string is recorded in that case.
class RecordingHandler : public QzDropTargetHandler {
public:
    struct Call {
        std::string what;
        int x;
        int y;
        bool hasFile;
        std::wstring file;
    };

    bool CanDrop(QzDropDataObject& data, int x, int y) override
    {
        calls.push_back(Call{"can", x, y, data.HasFormat(kDropKindFile), data.GetData(kDropKindFile)});
        return canDrop;
    }
    bool Drop(QzDropDataObject& data, int x, int y) override
    {
        calls.push_back(Call{"drop", x, y, data.HasFormat(kDropKindFile), data.GetData(kDropKindFile)});
        return dropAnswer;
    }

    std::vector<Call> calls;
    bool canDrop = true;
    bool dropAnswer = true;
};

// A target made by hand, released when the test ends.
struct TargetRef {
    explicit TargetRef(QzDropTargetHandler* handler, QzWnd* wnd = nullptr) : target(new QzOleDropTarget(handler, wnd))
    {
    }
    // A new target starts with one reference, which belongs to this struct. Giving it back lets
    // the target delete itself, so it must not be deleted here as well.
    ~TargetRef() { target->Release(); }
    QzOleDropTarget* target;
};

class QzDropTargetTest : public FrameworkTest {
protected:
    RecordingHandler m_handler;
    qz::MemoryDragData m_data;
};

// One row of the effect rule: what the source allows and what the target should pick from it.
struct EffectCase {
    const char* name;
    DWORD allowed;
    DWORD expected;
};

// Move wins wherever it is allowed, and anything else becomes copy. Copy with move (1 | 2) gives
// move (2), while link alone (4) gives copy (1) although copy was not offered.
const EffectCase kEffectCases[] = {
    {"CopyOnly", DROPEFFECT_COPY, DROPEFFECT_COPY},
    {"MoveOnly", DROPEFFECT_MOVE, DROPEFFECT_MOVE},
    {"CopyOrMove", DROPEFFECT_COPY | DROPEFFECT_MOVE, DROPEFFECT_MOVE},
    {"LinkOnly", DROPEFFECT_LINK, DROPEFFECT_COPY},
    {"CopyOrLink", DROPEFFECT_COPY | DROPEFFECT_LINK, DROPEFFECT_COPY},
    {"Everything", DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, DROPEFFECT_MOVE},
};

TEST_F(QzDropTargetTest, EffectRuleOnEnterOverAndDrop)
{
    TargetRef ref(&m_handler);
    for (const EffectCase& row : kEffectCases) {
        SCOPED_TRACE(row.name);
        // Entering does not ask the handler, even one that refuses everything.
        m_handler.canDrop = false;
        m_handler.dropAnswer = false;
        // Cleared for each row, so the check for no calls after entering is about this row only.
        m_handler.calls.clear();
        // The effect goes in as what is allowed and comes out as what was chosen. It is set again
        // before a call that checks it, or the last answer would pass for the offer.
        DWORD effect = row.allowed;
        EXPECT_EQ(ref.target->DragEnter(&m_data, 0, POINT{5, 5}, &effect), S_OK);
        EXPECT_EQ(effect, row.expected);
        EXPECT_TRUE(m_handler.calls.empty());

        // A refused point: S_FALSE, the effect as offered.
        effect = row.allowed;
        EXPECT_EQ(ref.target->DragOver(0, POINT{5, 5}, &effect), S_FALSE);
        EXPECT_EQ(effect, row.allowed);
        effect = row.allowed;
        EXPECT_EQ(ref.target->Drop(&m_data, 0, POINT{5, 5}, &effect), S_FALSE);
        EXPECT_EQ(effect, row.allowed);

        m_handler.canDrop = true;
        m_handler.dropAnswer = true;
        // The refused drop ended the drag, so a new one has to start before DragOver. The effect
        // still holds row.allowed here, because the refusal left it unchanged.
        ref.target->DragEnter(&m_data, 0, POINT{5, 5}, &effect);
        effect = row.allowed;
        EXPECT_EQ(ref.target->DragOver(0, POINT{5, 5}, &effect), S_OK);
        EXPECT_EQ(effect, row.expected);
        effect = row.allowed;
        EXPECT_EQ(ref.target->Drop(&m_data, 0, POINT{5, 5}, &effect), S_OK);
        EXPECT_EQ(effect, row.expected);
    }
}

TEST_F(QzDropTargetTest, HandlerGetsClientCoordinatesOfTheRegisteredWindow)
{
    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(200, 150, 400, 300));
    ASSERT_EQ(wnd.RegisterDropTarget(&m_handler), S_OK);
    POINT origin{0, 0};
    wnd.ClientToScreen(origin);
    // If the client area began at 0, screen and client coordinates would be equal and a missing
    // conversion would go unnoticed.
    ASSERT_NE(origin.x, 0);
    ASSERT_NE(origin.y, 0);
    m_data.SetFiles({L"/tmp/a.png"});

    DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
    EXPECT_EQ(qz::headless::DragEnter(&m_data, MK_LBUTTON, origin.x + 10, origin.y + 20, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_MOVE);
    // Only copy is allowed now, and copy comes back: the effect is worked out for each event and
    // not kept from the enter.
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragOver(MK_LBUTTON, origin.x + 30, origin.y + 40, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::Drop(0, origin.x + 31, origin.y + 42, &effect), S_OK);
    EXPECT_EQ(effect, DROPEFFECT_COPY);

    // Two calls for three events, as entering does not ask. The move to origin + (30, 40) arrives
    // as (30, 40), and the drop brings its own point (31, 42) instead of repeating the last move.
    ASSERT_EQ(m_handler.calls.size(), 2u);
    EXPECT_EQ(m_handler.calls[0].what, "can");
    EXPECT_EQ(m_handler.calls[0].x, 30);
    EXPECT_EQ(m_handler.calls[0].y, 40);
    EXPECT_EQ(m_handler.calls[0].file, L"/tmp/a.png");
    EXPECT_EQ(m_handler.calls[1].what, "drop");
    EXPECT_EQ(m_handler.calls[1].x, 31);
    EXPECT_EQ(m_handler.calls[1].y, 42);
    EXPECT_EQ(m_handler.calls[1].file, L"/tmp/a.png");
}

TEST_F(QzDropTargetTest, RegistrationAnswersAndRevoke)
{
    // Never made, so it has no window handle to register.
    TestWnd none;
    EXPECT_EQ(none.RegisterDropTarget(&m_handler), DRAGDROP_E_INVALIDHWND);

    TestWnd wnd;
    ASSERT_TRUE(wnd.MakeTop(100, 100, 300, 200));
    // A refused handler does not take the place: the next registration still succeeds.
    EXPECT_EQ(wnd.RegisterDropTarget(nullptr), E_INVALIDARG);
    EXPECT_EQ(wnd.RegisterDropTarget(&m_handler), S_OK);
    EXPECT_EQ(wnd.RegisterDropTarget(&m_handler), DRAGDROP_E_ALREADYREGISTERED);

    // Revoked, the target is gone (the sanitizer build sees it freed) and nothing is asked.
    EXPECT_EQ(RevokeDragDrop(wnd.GetHwnd()), S_OK);
    // A point inside the window, so the refusal comes from the missing target and not from missing
    // the window.
    POINT p{50, 50};
    wnd.ClientToScreen(p);
    DWORD effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragEnter(&m_data, 0, p.x, p.y, &effect), S_FALSE);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::Drop(0, p.x, p.y, &effect), S_FALSE);
    EXPECT_TRUE(m_handler.calls.empty());
}

TEST_F(QzDropTargetTest, WindowDestroyedDuringADragIsNotCalledAgain)
{
    // Held by pointer so that the window can go away in the middle of the drag.
    auto wnd = std::make_unique<TestWnd>();
    ASSERT_TRUE(wnd->MakeTop(100, 100, 300, 200));
    ASSERT_EQ(wnd->RegisterDropTarget(&m_handler), S_OK);
    POINT p{50, 50};
    wnd->ClientToScreen(p);
    DWORD effect = DROPEFFECT_COPY;
    qz::headless::DragEnter(&m_data, 0, p.x, p.y, &effect);
    // From here the drag has no target: later events must get S_FALSE without reaching the
    // handler.
    wnd.reset();
    effect = DROPEFFECT_COPY;
    EXPECT_EQ(qz::headless::DragOver(0, p.x, p.y, &effect), S_FALSE);
    EXPECT_EQ(qz::headless::Drop(0, p.x, p.y, &effect), S_FALSE);
    EXPECT_TRUE(m_handler.calls.empty());
}

TEST_F(QzDropTargetTest, QueryInterfaceAndReferenceCount)
{
    auto* target = new QzOleDropTarget(&m_handler, nullptr);
    struct Row {
        const char* name;
        IID iid;
        HRESULT expected;
    };
    // The last row differs from IID_IDropTarget only in its final byte, so comparing just the
    // first part of the id would fail here.
    const Row rows[] = {
        {"Unknown", IID_IUnknown, S_OK},
        {"DropTarget", IID_IDropTarget, S_OK},
        {"DataObject", IID{0x0000010E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}, E_NOINTERFACE},
        {"NearlyDropTarget", IID{0x00000122, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x47}}, E_NOINTERFACE},
    };
    ULONG expectedCount = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Not null to begin with, so a null after a failed query must have been written by the
        // call.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(target->QueryInterface(row.iid, &object), row.expected);
        if (row.expected == S_OK) {
            EXPECT_EQ(object, static_cast<IDropTarget*>(target));
            // A successful query adds a reference. Two rows succeed, so the count goes from 1 to
            // 3, AddRef answers 4, and the releases below count 3, 2, 1, 0.
            ++expectedCount;
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // No reference is added without a place to store the pointer, as the next count confirms.
    EXPECT_EQ(target->QueryInterface(IID_IDropTarget, nullptr), E_POINTER);
    EXPECT_EQ(target->AddRef(), expectedCount + 1);
    // Down to 0, where it deletes itself (the sanitizer build reports a leak otherwise).
    for (ULONG count = expectedCount + 1; count > 0; --count)
        EXPECT_EQ(target->Release(), count - 1);
}

// Adds 26 characters to the first 4 until the path is longer than 300, which gives 316 after
// twelve rounds. That is past the classic MAX_PATH of 260, so a fixed buffer of that size would
// cut it.
std::wstring LongPath()
{
    std::wstring path = L"/tmp";
    while (path.size() <= 300)
        path += L"/a-rather-long-folder-name";
    return path;
}

// The two flags are separate from the contents, so a format that is offered but empty differs from
// one that is not offered.
struct DataCase {
    const char* name;
    bool withText;
    std::string text;
    bool withFiles;
    std::vector<std::wstring> files;
    int kind;
    bool hasFormat;
    std::wstring expected;
};

// The string with a terminator inside is built with its length, 2 + 1 + 7 = 10, or it would end at
// "ab" before the test begins. An empty file list still counts as having the format, while an
// unknown kind has none even when text and files are both there.
const DataCase kDataCases[] = {
    {"FirstOfThreeFiles", false, "", true, {L"/a/one.png", L"/a/two.obj", L"/a/three.fbx"}, kDropKindFile, true,
     L"/a/one.png"},
    {"NoTextInAFileDrag", false, "", true, {L"/a/one.png"}, kDropKindText, false, L""},
    {"NoFilesInATextDrag", true, "x", false, {}, kDropKindFile, false, L""},
    {"TextWithoutTerminator", true, "{\"qz/fabric\":1}", false, {}, kDropKindText, true, L"{\"qz/fabric\":1}"},
    {"TextStopsAtItsTerminator", true, std::string("ab\0garbage", 10), false, {}, kDropKindText, true, L"ab"},
    {"TextIsUtf8", true, "caf\xC3\xA9", false, {}, kDropKindText, true, L"caf\u00e9"},
    {"LongPathKeptWhole", false, "", true, {LongPath(), L"/b"}, kDropKindFile, true, LongPath()},
    {"EmptyFileList", false, "", true, {}, kDropKindFile, true, L""},
    {"UnknownKindTwo", true, "x", true, {L"/a"}, 2, false, L""},
    {"UnknownKindNegative", true, "x", true, {L"/a"}, -1, false, L""},
};

TEST_F(QzDropTargetTest, DataObjectReadsThePayload)
{
    for (const DataCase& row : kDataCases) {
        SCOPED_TRACE(row.name);
        // Declared before the object that reads it, so it outlives that object.
        qz::MemoryDragData data;
        if (row.withText)
            data.SetText(row.text);
        if (row.withFiles)
            data.SetFiles(row.files);
        QzDropDataObject_Native object;
        object.Attach(&data);
        EXPECT_EQ(object.HasFormat(row.kind), row.hasFormat);
        EXPECT_EQ(object.GetData(row.kind), row.expected);
    }
    // Never attached: it has no formats and gives empty strings.
    QzDropDataObject_Native detached;
    EXPECT_FALSE(detached.HasFormat(kDropKindText));
    EXPECT_EQ(detached.GetData(kDropKindFile), L"");

    // Offered, but the source never delivers.
    struct Silent final : IDragData {
        HRESULT QueryGetData(UINT) override { return S_OK; }
        HRESULT GetData(UINT, DragMedium& medium) override
        {
            // The medium is filled although the call fails, so the reader has to go by the result
            // code. Using the contents would return "stale" instead of nothing.
            medium.bytes = "stale";
            medium.files = {L"/stale"};
            return E_FAIL;
        }
    } silent;
    QzDropDataObject_Native object;
    object.Attach(&silent);
    EXPECT_TRUE(object.HasFormat(kDropKindText));
    EXPECT_EQ(object.GetData(kDropKindText), L"");
    EXPECT_EQ(object.GetData(kDropKindFile), L"");
}

} // namespace
