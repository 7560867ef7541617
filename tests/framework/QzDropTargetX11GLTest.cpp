// Drops onto a real X window from a small XDND source of our own: a second X connection on
// its own thread that owns XdndSelection, sends the drag messages and answers the requests.
#include "QzDropTarget.h"

#include "LogCapture.h"
#include "QzDesktop.h"
#include "QzWnd.h"
#include "TestTimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

class RecordingHandler : public QzDropTargetHandler {
public:
    struct Call {
        std::string what;
        int x;
        int y;
        bool hasFile;
        std::wstring file;
        bool hasText;
        std::wstring text;
    };

    bool CanDrop(QzDropDataObject& data, int x, int y) override
    {
        calls.push_back(Read("can", data, x, y));
        return true;
    }
    // Accepts only if a file or text could really be read. This answer is what the source gets
    // back as finishedAccepted, so a failed transfer ends in a refusal.
    bool Drop(QzDropDataObject& data, int x, int y) override
    {
        calls.push_back(Read("drop", data, x, y));
        return !calls.back().file.empty() || !calls.back().text.empty();
    }

    std::vector<Call> calls;

private:
    // Reads only the kinds that are offered, and does so at the move as well as at the drop. A
    // target that did not keep the data would therefore show up as a second entry in
    // SourceLog::requested.
    static Call Read(const char* what, QzDropDataObject& data, int x, int y)
    {
        Call call{what, x, y, data.HasFormat(kDropKindFile), {}, data.HasFormat(kDropKindText), {}};
        if (call.hasFile)
            call.file = data.GetData(kDropKindFile);
        if (call.hasText)
            call.text = data.GetData(kDropKindText);
        return call;
    }
};

class DropWnd : public QzWnd {};

// What the source offers and how it behaves.
struct SourcePlan {
    // The order counts: the first three types travel in the enter message itself, and a longer
    // list is also published as a property.
    std::vector<std::pair<std::string, std::string>> offers; // type, data
    std::string action = "XdndActionCopy";
    // Sent one at a time, each after the status for the one before. If empty, the drop follows the
    // enter directly.
    std::vector<POINT> positions; // screen points
    // If false, requests are logged but get no reply at all, not even a refusal.
    bool answerRequests = true;
    // Data longer than this goes in parts (INCR); 0: never.
    std::size_t incrChunk = 0;
};

// What the source saw.
struct SourceLog {
    // Empty if the drag got as far as the drop, so tests check it before anything else. A missing
    // finish message is not an error here; it leaves finished false.
    std::string error;
    long awareVersion = 0;
    // One entry for each position that was answered, in step with statusActions.
    std::vector<bool> statusAccepted;
    std::vector<std::string> statusActions;
    bool finished = false;
    bool finishedAccepted = false;
    std::string finishedAction;
    // Target names in the order they were asked for, including requests that were left unanswered.
    std::vector<std::string> requested;
};

// Plays the source's side of one drag. Run opens the connection and Body goes through enter,
// positions and drop. Each wait in between also serves data requests, because the target may need
// the data before it can answer a position or the drop.
class XdndSource {
public:
    XdndSource(SourcePlan plan, std::string title) : m_plan(std::move(plan)), m_title(std::move(title)) {}

    // Opens, uses and closes the display in one call, so the connection belongs to the thread that
    // calls it.
    void Run(SourceLog& log)
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            log.error = "no display";
            return;
        }
        // Body may return early; closing the connection then frees the source window too.
        Body(log);
        XCloseDisplay(m_display);
    }

private:
    // Atoms are shared across the server, so the target's connection gets the same numbers. False
    // creates a name that is not known yet.
    Atom A(const char* name) { return XInternAtom(m_display, name, False); }
    // None is handled first, because asking the server for the name of atom 0 is an error. A
    // refused drop is therefore logged with the action "None".
    std::string Name(Atom atom)
    {
        if (atom == None)
            return "None";
        char* name = XGetAtomName(m_display, atom);
        std::string out = name ? name : "";
        if (name)
            XFree(name);
        return out;
    }

    // Looks only at direct children of the root, so the target must not have been reparented by a
    // window manager. The first window with the title is taken, and 0 means there is none.
    Window FindTarget()
    {
        Window root = DefaultRootWindow(m_display), parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(m_display, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) {
                char* name = nullptr;
                if (XFetchName(m_display, children[i], &name) && name) {
                    if (m_title == name)
                        found = children[i];
                    XFree(name);
                }
            }
            if (children)
                XFree(children);
        }
        return found;
    }

    // The messages sent here share one layout: format 32 with the source window in the first slot.
    // Without an event mask the server delivers them to the client that created the target window.
    void Send(Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = m_target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(m_source);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(m_display, m_target, False, NoEventMask, &e);
        XFlush(m_display);
    }

    // Writes the data into the requestor's property and then sends a SelectionNotify to say so.
    // The property in the reply stays None, which means refusal, unless one of the offers has the
    // requested type.
    void Answer(const XSelectionRequestEvent& request, SourceLog& log)
    {
        log.requested.push_back(Name(request.target));
        // Leaves the target waiting, so it has to give up by its own time limit.
        if (!m_plan.answerRequests)
            return;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        for (auto& [type, data] : m_plan.offers) {
            if (A(type.c_str()) != request.target)
                continue;
            if (m_plan.incrChunk && data.size() > m_plan.incrChunk) {
                long size = static_cast<long>(data.size());
                // Selected before the property is written, so that the requestor's deletion of it,
                // the signal for the first part, cannot be missed.
                XSelectInput(m_display, request.requestor, PropertyChangeMask);
                // Announces the total size instead of the data. Xlib takes format 32 items as
                // longs, whatever their size in memory, hence the type of size.
                XChangeProperty(m_display, request.requestor, request.property, A("INCR"), 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&size), 1);
                // Only one transfer is tracked, so a new one replaces the last. It holds its own
                // copy of the data.
                m_incr = Incr{true, request.requestor, request.property, request.target, data, 0};
            } else {
                XChangeProperty(m_display, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
            }
            reply.xselection.property = request.property;
        }
        XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
        XFlush(m_display);
    }

    // The requestor deleted the last part: the next one, or an empty one to end.
    void NextPart(const XPropertyEvent& event)
    {
        // Writing a part raises a property event as well. Only deletions count, or a part would be
        // overwritten before the target had read it.
        if (!m_incr.active || event.window != m_incr.requestor || event.atom != m_incr.property ||
            event.state != PropertyDelete)
            return;
        // For 300000 bytes in parts of 65536 this gives four full parts, then 37856, then 0.
        std::size_t size = std::min(m_plan.incrChunk, m_incr.data.size() - m_incr.sent);
        XChangeProperty(m_display, m_incr.requestor, m_incr.property, m_incr.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(m_incr.data.data() + m_incr.sent),
                        static_cast<int>(size));
        m_incr.sent += size;
        // The empty part has just been written and marks the end, so further deletions are no
        // longer of interest.
        if (size == 0) {
            m_incr.active = false;
            XSelectInput(m_display, m_incr.requestor, NoEventMask);
        }
        XFlush(m_display);
    }

    // Serves requests until a message of type arrives or the time is up.
    bool WaitFor(Atom type, XClientMessageEvent& out, SourceLog& log, int ms)
    {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            // XPending does not block, whereas XNextEvent on an empty queue would, and then the
            // time limit would not hold. Messages of another type are dropped here.
            while (XPending(m_display)) {
                XEvent e;
                XNextEvent(m_display, &e);
                if (e.type == SelectionRequest)
                    Answer(e.xselectionrequest, log);
                else if (e.type == PropertyNotify)
                    NextPart(e.xproperty);
                else if (e.type == ClientMessage && e.xclient.message_type == type) {
                    out = e.xclient;
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    void Body(SourceLog& log)
    {
        Window root = DefaultRootWindow(m_display);
        // Never shown: it only identifies the source and owns the selection.
        m_source = XCreateSimpleWindow(m_display, root, 0, 0, 1, 1, 0, 0, 0);
        // Owned before the enter is sent, since the target may ask for the data from then on.
        XSetSelectionOwner(m_display, A("XdndSelection"), m_source, CurrentTime);
        m_target = FindTarget();
        if (!m_target) {
            log.error = "target window not found";
            return;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Asks for one item, the protocol version. Xlib returns format 32 items as unsigned longs,
        // hence the cast. If the property is missing the version stays 0 and the check below ends
        // the drag.
        if (XGetWindowProperty(m_display, m_target, A("XdndAware"), 0, 1, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data && count == 1)
            log.awareVersion = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data)
            XFree(data);
        if (log.awareVersion < 5) {
            log.error = "target is not XdndAware";
            return;
        }

        std::vector<Atom> types;
        for (auto& offer : m_plan.offers)
            types.push_back(A(offer.first.c_str()));
        // The enter message has room for three types. From the fourth on, the full list goes into
        // a property and a flag in the message points to it.
        bool list = types.size() > 3;
        if (list)
            XChangeProperty(m_display, m_source, A("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(types.data()), static_cast<int>(types.size()));
        // Always exactly three: one offer becomes the type and two None, and four offers are cut
        // to the first three. This must come after the property has been written from the full
        // list.
        types.resize(3, None);
        // The top byte carries protocol version 5, and the lowest bit says that there is a type
        // list.
        Send(A("XdndEnter"), (5L << 24) | (list ? 1 : 0), static_cast<long>(types[0]), static_cast<long>(types[1]),
             static_cast<long>(types[2]));
        XClientMessageEvent message{};
        for (POINT p : m_plan.positions) {
            // Both coordinates share one value, x in the upper 16 bits and y in the lower: (180,
            // 160) becomes 180 * 65536 + 160 = 11796640. A negative y would spill into x, so the
            // points must lie on the screen.
            Send(A("XdndPosition"), 0, (static_cast<long>(p.x) << 16) | p.y, CurrentTime,
                 static_cast<long>(A(m_plan.action.c_str())));
            // This limit has to be longer than the target's own wait for data. Otherwise a silent
            // source would end here with an error instead of showing how the target copes.
            if (!WaitFor(A("XdndStatus"), message, log, 8000)) {
                log.error = "no XdndStatus";
                return;
            }
            // The lowest bit says whether the point was accepted; the last slot names the action
            // the target chose.
            log.statusAccepted.push_back(message.data.l[1] & 1);
            log.statusActions.push_back(Name(static_cast<Atom>(message.data.l[4])));
        }
        // Sent even if the last status was a refusal, so the target's own answer to a drop is seen
        // too.
        Send(A("XdndDrop"), 0, CurrentTime, 0, 0);
        if (WaitFor(A("XdndFinished"), message, log, 8000)) {
            log.finished = true;
            log.finishedAccepted = message.data.l[1] & 1;
            log.finishedAction = Name(static_cast<Atom>(message.data.l[2]));
        }
        XDestroyWindow(m_display, m_source);
    }

    // The transfer in parts that is under way. Sent counts the bytes already written and is where
    // the next part starts.
    struct Incr {
        bool active = false;
        Window requestor = 0;
        Atom property = None;
        Atom type = None;
        std::string data;
        std::size_t sent = 0;
    };

    SourcePlan m_plan;
    std::string m_title;
    Display* m_display = nullptr;
    Window m_source = 0;
    Window m_target = 0;
    Incr m_incr;
};

// Needs a real X display. Without one s_ready stays false and each test is skipped.
class QzDropTargetX11GLTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (std::getenv("DISPLAY"))
            s_ready = qz::InitWindowing(qz::WindowingBackend::X11) && qz::IsWindowingAvailable();
    }

    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << "needs an X display";
        // The title must be the one RunDrag passes to the source, which finds the window by it.
        ASSERT_TRUE(m_wnd.Create(0, WS_CAPTION | WS_VISIBLE, "qz-drop-target", 150, 120, 402, 325, nullptr));
        ASSERT_EQ(m_wnd.RegisterDropTarget(&m_handler), S_OK);
        // The condition is never true, so this serves the new window for the full 200 ms before a
        // test turns client points into screen points.
        Pump(std::chrono::milliseconds(200), [] { return false; });
    }

    // Also runs after a skipped test, when there is neither a window nor windowing to take down.
    void TearDown() override
    {
        if (s_ready) {
            m_wnd.Destroy();
            qz::ResetWindowingForTests();
        }
    }

    // Handles messages until done says so or the limit passes. Done is only asked between rounds,
    // so messages already waiting are handled first.
    template <typename Done>
    static void Pump(Clock::duration limit, Done done)
    {
        auto end = Clock::now() + limit;
        MSG msg;
        while (Clock::now() < end && !done()) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    POINT Screen(int x, int y)
    {
        POINT p{x, y};
        m_wnd.ClientToScreen(p);
        return p;
    }

    // Runs the source against our window while this thread serves the window.
    SourceLog RunDrag(SourcePlan plan)
    {
        // Written by the source thread and read here only after the join, so it needs no lock.
        SourceLog log;
        // Set when Run returns, with an error or without, so a failed drag does not use up the
        // whole limit below.
        std::atomic<bool> done{false};
        std::thread source([&] {
            XdndSource(std::move(plan), "qz-drop-target").Run(log);
            done = true;
        });
        // The window must be served while the source runs: both sides wait for each other's
        // messages, and a plain join would leave the source without answers.
        Pump(std::chrono::seconds(20), [&] { return done.load(); });
        source.join();
        // Handles whatever the source sent last before the test looks at the results.
        Pump(std::chrono::milliseconds(50), [] { return false; });
        return log;
    }

    static bool s_ready;
    RecordingHandler m_handler;
    DropWnd m_wnd;
};

bool QzDropTargetX11GLTest::s_ready = false;

TEST_F(QzDropTargetX11GLTest, FileListFromTheTypeList)
{
    SourcePlan plan;
    // More than three types: the list goes in XdndTypeList, the uri-list last of all.
    plan.offers = {{"x-special/gnome-copied-files", "copy"},
                   {"text/x-moz-url", "x"},
                   {"application/octet-stream", "x"},
                   {"text/uri-list", "file:///tmp/qz%20drop/one.png\r\nfile:///tmp/two.obj\r\nfile:///tmp/three.fbx\r\n"}};
    plan.action = "XdndActionMove";
    // The first position counts as the enter, so the handler's first call is for (60, 70).
    plan.positions = {Screen(30, 40), Screen(60, 70)};
    SourceLog log = RunDrag(plan);
    ASSERT_EQ(log.error, "");
    EXPECT_EQ(log.awareVersion, 5);

    // Entering asks nothing; the move after it asks the handler.
    ASSERT_EQ(m_handler.calls.size(), 2u);
    EXPECT_EQ(m_handler.calls[0].what, "can");
    EXPECT_EQ(m_handler.calls[0].x, 60);
    EXPECT_EQ(m_handler.calls[0].y, 70);
    EXPECT_EQ(m_handler.calls[0].file, L"/tmp/qz drop/one.png");
    EXPECT_FALSE(m_handler.calls[0].hasText);
    EXPECT_EQ(m_handler.calls[1].what, "drop");
    EXPECT_EQ(m_handler.calls[1].x, 60);
    EXPECT_EQ(m_handler.calls[1].y, 70);
    EXPECT_EQ(m_handler.calls[1].file, L"/tmp/qz drop/one.png");

    // Both positions are accepted, although the handler was asked about only the second.
    EXPECT_EQ(log.statusAccepted, (std::vector<bool>{true, true}));
    EXPECT_EQ(log.statusActions, (std::vector<std::string>{"XdndActionMove", "XdndActionMove"}));
    EXPECT_TRUE(log.finished);
    EXPECT_TRUE(log.finishedAccepted);
    EXPECT_EQ(log.finishedAction, "XdndActionMove");
    // Fetched once, although read at the move and at the drop.
    EXPECT_EQ(log.requested, std::vector<std::string>{"text/uri-list"});
}

TEST_F(QzDropTargetX11GLTest, Utf8Text)
{
    SourcePlan plan;
    // The two bytes C3 A9 must arrive as the single character U+00E9, not as two.
    plan.offers = {{"text/plain;charset=utf-8", "{\"qz/fabric\":\"1\"} caf\xC3\xA9"}};
    plan.positions = {Screen(10, 10), Screen(12, 14)};
    SourceLog log = RunDrag(plan);
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(m_handler.calls.size(), 2u);
    EXPECT_FALSE(m_handler.calls[1].hasFile);
    EXPECT_EQ(m_handler.calls[1].text, L"{\"qz/fabric\":\"1\"} caf\u00e9");
    EXPECT_EQ(m_handler.calls[1].x, 12);
    EXPECT_EQ(m_handler.calls[1].y, 14);
    EXPECT_EQ(log.statusActions, (std::vector<std::string>{"XdndActionCopy", "XdndActionCopy"}));
    EXPECT_TRUE(log.finishedAccepted);
    EXPECT_EQ(log.finishedAction, "XdndActionCopy");
}

TEST_F(QzDropTargetX11GLTest, LargeTextArrivesInParts)
{
    // Adds 16 characters at a time and ends at exactly 300000, well over the chunk size set below,
    // so the data has to go in parts.
    std::string text;
    while (text.size() < 300000)
        text += "0123456789abcdef";
    SourcePlan plan;
    plan.offers = {{"UTF8_STRING", text}};
    plan.positions = {Screen(10, 10), Screen(20, 20)};
    plan.incrChunk = 65536;
    SourceLog log = RunDrag(plan);
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(m_handler.calls.size(), 2u);
    EXPECT_EQ(m_handler.calls[1].text.size(), text.size());
    // Compared inside EXPECT_TRUE, so a failure does not print both long strings. Widening byte by
    // byte is right because the text is plain ASCII.
    EXPECT_TRUE(m_handler.calls[1].text == std::wstring(text.begin(), text.end()));
    EXPECT_TRUE(log.finishedAccepted);
}

TEST_F(QzDropTargetX11GLTest, SilentSourceEndsTheDropWithoutData)
{
    SourcePlan plan;
    plan.offers = {{"text/uri-list", "file:///tmp/a"}};
    plan.positions = {Screen(10, 10), Screen(20, 20)};
    plan.answerRequests = false;
    LogCapture capture;
    auto start = Clock::now();
    SourceLog log = RunDrag(plan);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_EQ(log.error, "");
    // The whole list is compared, so a second warning at the drop would fail as well.
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{"the drag source did not deliver its data in time"});
    // One bounded wait: the failure is remembered for the rest of the drag.
    EXPECT_LT(seconds, 6.0 * TestTimeScale());
    ASSERT_EQ(m_handler.calls.size(), 2u);
    // The type was offered, so the format is there even though its data never came.
    EXPECT_TRUE(m_handler.calls[1].hasFile);
    EXPECT_EQ(m_handler.calls[1].file, L"");
    EXPECT_TRUE(log.finished);
    // The handler read neither file nor text and returned false, which reaches the source as a
    // refusal with no action.
    EXPECT_FALSE(log.finishedAccepted);
    EXPECT_EQ(log.finishedAction, "None");
    // The drop reads the data again but sends no new request, as the first one already failed.
    EXPECT_EQ(log.requested.size(), 1u);
}

TEST_F(QzDropTargetX11GLTest, MalformedUriListDropsNothing)
{
    SourcePlan plan;
    // Each line fails for its own reason: another scheme, a broken percent escape, a file on
    // another host, and no URI at all.
    plan.offers = {{"text/uri-list", "http://example.com/a\r\nfile:///tmp/%zz\r\nfile://elsewhere/tmp/b\r\n%%%\r\n"}};
    plan.positions = {Screen(10, 10), Screen(20, 20)};
    SourceLog log = RunDrag(plan);
    ASSERT_EQ(log.error, "");
    ASSERT_EQ(m_handler.calls.size(), 2u);
    EXPECT_EQ(m_handler.calls[1].file, L"");
    // The source still gets its finish message, so it is not left waiting after bad data.
    EXPECT_TRUE(log.finished);
    EXPECT_FALSE(log.finishedAccepted);
}

TEST_F(QzDropTargetX11GLTest, DropWithoutAPositionIsRefused)
{
    SourcePlan plan;
    // No positions are set, so no status is awaited and the drop comes right after the enter.
    plan.offers = {{"text/uri-list", "file:///tmp/a"}};
    SourceLog log = RunDrag(plan);
    ASSERT_EQ(log.error, "");
    EXPECT_TRUE(m_handler.calls.empty());
    EXPECT_TRUE(log.finished);
    EXPECT_FALSE(log.finishedAccepted);
    // The drop is refused before any data is fetched, and the finish message still goes out.
    EXPECT_TRUE(log.requested.empty());
}

} // namespace
