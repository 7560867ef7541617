/*
 * Follows an archive tree through its three stages: the XML text made from it, the file that text
 * is saved to, and the registry that decides when to save. The expected text is written out in
 * full, so indentation, order and escaping are all pinned. Saving goes through a file named after
 * the target plus ".tmp", with the old target moved aside, so the tests check the names left in
 * the folder and the log lines as well as the bytes. Registry entries are keyed by path and
 * reached through free functions, so those tests register paths inside their own temporary folder.
 */
#include "XMLHandler.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "QzLog.h"
#include "QzUnicode.h"
#include "VectMath.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

namespace fs = std::filesystem;
using Poco::Dynamic::Var;

namespace {

// Has no line break at its end. A break after it in a saved file comes from the text that followed
// the old declaration.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// What pugixml puts before the tree; Save replaces it by kHeader.
const std::string kPugiDeclaration = "<?xml version=\"1.0\"?>\n";

// The saved form of ExampleRoot without its header. The leading line break is the one pugixml puts
// after its declaration, which Save keeps.
const std::string kExampleBody = "\n<QZ_XML>\n"
                                 "\t<Obj N=\"part\" IX=\"0\">\n"
                                 "\t\t<Atr N=\"pos\" V=\"1, 2, 3\" />\n"
                                 "\t</Obj>\n"
                                 "\t<Atr N=\"count\" V=\"5\" />\n"
                                 "</QZ_XML>\n";

// Bounded, so a target wrongly left as a link to a device cannot read forever.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads at most 4 MiB and then shrinks to what arrived. A file that cannot be opened gives an
    // empty string, so comparing it with expected text still fails.
    std::string bytes(4 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    // The stream flushes and closes when the function returns, so the file is complete before the
    // caller goes on.
    out << bytes;
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    // A directory iterator has no defined order, so the names are sorted to be comparable with a
    // fixed list. Folders and links are listed too, which is how leftovers are noticed.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Inflate(const std::string& packed, std::size_t expectedSize)
{
    // uncompress needs the room up front. The 64 spare bytes let a slightly longer output appear
    // as a text difference instead of a bare buffer error.
    std::string out(expectedSize + 64, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(packed.data()),
                        static_cast<uLong>(packed.size()));
    // Returning the code as text puts it into the caller's failed comparison.
    if (rc != Z_OK)
        return "<not a zlib stream: " + std::to_string(rc) + ">";
    out.resize(length);
    return out;
}

std::string Serialized(const CArchiveObject& root)
{
    std::string text;
    // A failure is recorded here without stopping the test; the caller then compares whatever text
    // there is.
    EXPECT_TRUE(XmlDocument::Serialize(root, text));
    return text;
}

// "part" is a list with one element, which is why its tag carries IX="0", while "count" is a plain
// value and has no index. The last argument of Set is the sequence number that orders entries.
CArchiveObject ExampleRoot()
{
    CArchiveObject part;
    part.Set("pos", Var(CVect3D{1.0f, 2.0f, 3.0f}), 0);
    CArchiveObject root;
    root.Set("part", Var(ArchiveList{Var(part)}), 0);
    root.Set("count", Var(5), 1);
    return root;
}

// Takes the tree by value and moves it into the document, so callers may pass a temporary or keep
// their own copy. Flags of 0 mean plain, uncompressed text.
std::shared_ptr<XmlDocument> MakeDocument(const std::string& path, CArchiveObject root, uint32_t flags = 0)
{
    auto document = std::make_shared<XmlDocument>();
    document->root = std::move(root);
    document->path = utf2Wide(path);
    document->flags = flags;
    return document;
}

// A type the serializer has no text for. Its entry is still written, with an empty V.
struct Unsupported {
    int a = 0;
};

// Sets the log level for one scope and puts the old one back in the destructor, so an ASSERT that
// leaves the test early cannot leak the level into later tests.
class LogLevel {
public:
    explicit LogLevel(int level) : m_old(qz::GetLogLevel()) { qz::SetLogLevel(level); }
    ~LogLevel() { qz::SetLogLevel(m_old); }

private:
    int m_old;
};

// ---- The XML text of a tree --------------------------------------------------------------

TEST(XMLHandlerTest, ValueTextByKind)
{
    struct Case {
        const char* what;
        Var value;
        const char* text;
    };
    // Bytes become two letters each, low half first, counted from 'a': 3C has C = 12, giving 'm',
    // then 3, giving 'd'. The 0.1 in CVect3D must be printed as a float; widened to double it
    // would show digits such as 0.10000000149.
    const Case cases[] = {
        {"int", Var(5), "5"},
        {"double", Var(0.5), "0.5"},
        {"bool", Var(true), "true"},
        {"string, escaped by pugixml", Var(std::string("a<b")), "a&lt;b"},
        {"CVect2D", Var(CVect2D{1.5f, -2.0f}), "1.5, -2"},
        {"CVect3D, floats not widened", Var(CVect3D{0.1f, 2.0f, 3.0f}), "0.1, 2, 3"},
        {"CVect4D", Var(CVect4D{1.0f, 2.0f, 3.0f, 4.0f}), "1, 2, 3, 4"},
        {"bytes 00 FF", Var(std::vector<char>{'\x00', '\xFF'}), "aapp"},
        {"byte 3C", Var(std::vector<char>{'\x3C'}), "md"},
        {"bytes 12 A0", Var(std::vector<char>{'\x12', '\xA0'}), "cbak"},
        {"no bytes", Var(std::vector<char>{}), ""},
        {"unsupported kind", Var(Unsupported{}), ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        CArchiveObject root;
        root.Set("e", row.value, 0);
        EXPECT_EQ(Serialized(root),
                  kPugiDeclaration + "<QZ_XML>\n\t<Atr N=\"e\" V=\"" + row.text + "\" />\n</QZ_XML>\n");
    }
}

TEST(XMLHandlerTest, EmptyValuesWriteNothing)
{
    // An empty Var differs from an empty byte vector: the vector writes an attribute with V="",
    // the Var writes nothing at all. With no children left, the root closes itself.
    CArchiveObject root;
    root.Set("empty", Var(), 0);
    root.Set("no elements", Var(ArchiveList{}), 1);
    root.Set("only empty elements", Var(ArchiveList{Var(), Var()}), 2);
    EXPECT_EQ(Serialized(root), kPugiDeclaration + "<QZ_XML />\n");
}

TEST(XMLHandlerTest, ObjectsFirstThenValuesBySequenceAndIndex)
{
    CArchiveObject inner;
    inner.Set("inner", Var(1), 0);
    CArchiveObject late;
    late.Set("v", Var(2), 0);

    // Objects are written in a first pass and plain values in a second, so "first" follows the
    // objects despite its sequence number 0. The mixed list is split over both passes, and IX
    // keeps each element's place in the whole list: 1 for the object, 0 and 2 for the values.
    // "direct" and "list" share number 1, so their names decide.
    CArchiveObject root;
    root.Set("list", Var(ArchiveList{Var(7), Var(inner), Var(std::string("x"))}), 1);
    root.Set("direct", Var(CArchiveObject{}), 1);
    root.Set("first", Var(true), 0);
    root.Set("late", Var(late), 2);

    EXPECT_EQ(Serialized(root), kPugiDeclaration +
                                    "<QZ_XML>\n"
                                    "\t<Obj N=\"direct\" />\n"
                                    "\t<Obj N=\"list\" IX=\"1\">\n"
                                    "\t\t<Atr N=\"inner\" V=\"1\" />\n"
                                    "\t</Obj>\n"
                                    "\t<Obj N=\"late\">\n"
                                    "\t\t<Atr N=\"v\" V=\"2\" />\n"
                                    "\t</Obj>\n"
                                    "\t<Atr N=\"first\" V=\"true\" />\n"
                                    "\t<Atr N=\"list\" V=\"7\" IX=\"0\" />\n"
                                    "\t<Atr N=\"list\" V=\"x\" IX=\"2\" />\n"
                                    "</QZ_XML>\n");
}

TEST(XMLHandlerTest, EntriesSharingASequenceNumberAreAllWrittenInNameOrder)
{
    // Enough of them that an unstable sort would mix them up.
    CArchiveObject root;
    std::string expected = kPugiDeclaration + "<QZ_XML>\n\t<Atr N=\"first\" V=\"-1\" />\n";
    for (int i = 0; i < 40; ++i) {
        // Counting from 100 keeps the names at three digits, so name order and number order agree.
        std::string name = "e" + std::to_string(100 + i);
        root.Set(name, Var(i), 3);
        expected += "\t<Atr N=\"" + name + "\" V=\"" + std::to_string(i) + "\" />\n";
    }
    // Added last but expected first: a negative sequence number is valid and sorts before the
    // others.
    root.Set("first", Var(-1), -1);
    EXPECT_EQ(Serialized(root), expected + "</QZ_XML>\n");
}

TEST(XMLHandlerTest, ListsGrowPastTheirInlineCapacity)
{
    ArchiveList list;
    std::string expected = kPugiDeclaration + "<QZ_XML>\n";
    // The indices must run on unbroken to 19, with no element lost or repeated as the list grows.
    for (int i = 0; i < 20; ++i) {
        list.push_back(Var(i * 10));
        expected += "\t<Atr N=\"L\" V=\"" + std::to_string(i * 10) + "\" IX=\"" + std::to_string(i) + "\" />\n";
    }
    CArchiveObject root;
    root.Set("L", Var(list), 0);
    EXPECT_EQ(Serialized(root), expected + "</QZ_XML>\n");
}

// ---- Saving a file -----------------------------------------------------------------------

TEST(XMLHandlerTest, SavesTheExampleDocumentPlainAndCompressed)
{
    const std::string expected = kHeader + kExampleBody;
    for (uint32_t flags : {0u, XmlDocument::kCompress}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        LogCapture log;
        const std::string target = dir.File("doc.xml");
        ASSERT_TRUE(SaveXmlDocument(*MakeDocument(target, ExampleRoot(), flags)));

        std::string bytes = ReadFile(target);
        // The compressed file is one zlib stream with the header inside it, so inflating it must
        // give exactly the bytes of the plain file.
        EXPECT_EQ(flags ? Inflate(bytes, expected.size()) : bytes, expected);
        // Neither the temporary file nor an aside copy is left behind.
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.xml"});
    }
}

TEST(XMLHandlerTest, WritesExactlyOneDeclaration)
{
    struct Case {
        const char* text;
        const char* rest; // what follows the fixed header in the file
    };
    // Only a leading declaration is dropped, up to its closing "?>" and no further: the line break
    // after it and the later ">" in the content stay. The stylesheet row begins with the same five
    // characters but is a different instruction and must be kept. Empty text still yields the
    // header.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?>\n<a/>", "\n<a/>"},
        {"<?xml version=\"1.0\" encoding=\"latin1\"?><a>></a>", "<a>></a>"},
        {"<a/>", "<a/>"},
        {"<?xml-stylesheet href=\"s\"?><a/>", "<?xml-stylesheet href=\"s\"?><a/>"},
        {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        TempDir dir;
        LogCapture log;
        XmlDocument document;
        document.path = utf2Wide(dir.File("t.xml"));
        ASSERT_TRUE(document.Save(row.text));
        EXPECT_EQ(ReadFile(dir.File("t.xml")), kHeader + row.rest);
    }
}

TEST(XMLHandlerTest, MovingTheOldTargetAsideIsLoggedWhenThereIsNone)
{
    // The old target goes to a name in its own folder made of "movedfile", eight hex digits and
    // ".tmp". The digits are not predictable, so a pattern is matched.
    const std::regex asideName(R"(.*/movedfile[0-9a-f]{8}\.tmp)");
    struct Case {
        bool targetExists;
        int level;
        std::size_t lines;
    };
    // With no old target the move aside fails, which costs one log line at level 3 and nothing
    // else: the save succeeds in all three rows. Level 2 hides the line, and an existing target
    // causes none.
    const Case cases[] = {{false, 3, 1}, {false, 2, 0}, {true, 3, 0}};
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "exists " << row.targetExists << " level " << row.level);
        TempDir dir;
        const std::string target = dir.File("doc.xml");
        if (row.targetExists)
            WriteFile(target, "old contents");
        // Lives inside the loop, so each row's level is undone before the next row sets its own.
        LogLevel level(row.level);
        LogCapture log;
        ASSERT_TRUE(SaveXmlDocument(*MakeDocument(target, ExampleRoot())));
        EXPECT_EQ(ReadFile(target), kHeader + kExampleBody);
        EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"doc.xml"});

        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), row.lines);
        for (const auto& line : lines) {
            // The message names the source first and then the destination, so what follows the
            // prefix is the aside path.
            const std::string prefix = "failed to move file " + target + " ";
            ASSERT_EQ(line.message.compare(0, prefix.size(), prefix), 0) << line.message;
            EXPECT_TRUE(std::regex_match(line.message.substr(prefix.size()), asideName)) << line.message;
            // The pattern accepts any folder, so the folder part is compared separately.
            EXPECT_EQ(line.message.substr(prefix.size(), dir.Path().size()), dir.Path());
            EXPECT_EQ(line.sourceFile, "XMLHandler");
            EXPECT_EQ(line.level, 3);
        }
    }
}

TEST(XMLHandlerTest, TargetThatCannotBeReplacedFailsAfterTenAttempts)
{
    TempDir dir;
    const std::string target = dir.File("doc.xml");
    fs::create_directory(target);
    // Something inside the folder lets the test see later that the failed save did not disturb it.
    WriteFile(target + "/keep", "kept");
    // No LogLevel is set here, so the move lines expected below rely on the level in force letting
    // level 3 through.
    LogCapture log;

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SaveXmlDocument(*MakeDocument(target, ExampleRoot())));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the attempts pause between tries instead of running straight
    // through. A steady clock is used so that a change of system time cannot upset it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(10));

    // The folder in the target's place is untouched, the written file waits beside it.
    EXPECT_EQ(ReadFile(target + "/keep"), "kept");
    // A failed replacement does not discard the new text; it stays complete in the ".tmp" file.
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"doc.xml", "doc.xml.tmp"}));
    EXPECT_EQ(ReadFile(target + ".tmp"), kHeader + kExampleBody);

    auto messages = log.Messages();
    // Ten lines for the attempts to move the target aside, then one for the final move of the
    // temporary file onto the target.
    ASSERT_EQ(messages.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(messages[i].rfind("failed to move file " + target + " ", 0), 0u) << messages[i];
    EXPECT_EQ(messages[10], "failed to move file " + target + ".tmp " + target);
}

TEST(XMLHandlerTest, TemporaryFileThatCannotBeWrittenFailsAndKeepsTheTarget)
{
    enum class Temp { Directory, FullDevice };
    struct Case {
        const char* what;
        Temp temp;
        std::size_t textSize;
    };
    // A folder in the temporary file's place makes opening fail. /dev/full opens but refuses data:
    // ten characters still fit in the buffer and fail only when closing flushes them, while 1 MiB
    // overruns it and fails during the write.
    const Case cases[] = {
        {"open fails", Temp::Directory, 10},
        {"close fails", Temp::FullDevice, 10},
        {"write fails", Temp::FullDevice, 1 << 20},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        // A missing device counts as a failure rather than a silent skip, and the remaining rows
        // still run.
        if (row.temp == Temp::FullDevice && !fs::exists("/dev/full")) {
            ADD_FAILURE() << "/dev/full is missing";
            continue;
        }
        TempDir dir;
        const std::string target = dir.File("doc.xml");
        WriteFile(target, "old contents");
        if (row.temp == Temp::Directory)
            fs::create_directory(target + ".tmp");
        else
            fs::create_symlink("/dev/full", target + ".tmp");
        LogCapture log;

        XmlDocument document;
        document.path = utf2Wide(target);
        EXPECT_FALSE(document.Save("<a>" + std::string(row.textSize, 'x') + "</a>"));
        // The temporary file is written before the target is touched, so an error there must leave
        // the old contents in place.
        EXPECT_EQ(ReadFile(target), "old contents");
        EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"doc.xml", "doc.xml.tmp"}));
    }
}

// ---- The registry ------------------------------------------------------------------------

TEST(XMLHandlerTest, FlushSavesModifiedDocumentsOnceAndClearsTheFlag)
{
    TempDir dir;
    LogCapture log;
    const std::string a = dir.File("a.xml"), b = dir.File("b.xml"), none = dir.File("none.xml");
    RegisterXmlDocument(utf2Wide(a), MakeDocument(a, ExampleRoot()));
    RegisterXmlDocument(utf2Wide(b), MakeDocument(b, ExampleRoot()));
    // A path may be registered without a document. It can be marked like the others, and flushing
    // must pass over it without writing a file.
    RegisterXmlDocument(utf2Wide(none), nullptr);
    EXPECT_TRUE(MarkXmlDocumentModified(utf2Wide(a)));
    EXPECT_TRUE(MarkXmlDocumentModified(utf2Wide(none)));
    // False means the path has no entry; for "none" above, the entry exists even though its
    // document is null.
    EXPECT_FALSE(MarkXmlDocumentModified(utf2Wide(dir.File("unknown.xml"))));

    FlushModifiedXmlDocuments();
    // "b" is registered but was not marked, so only "a" appears.
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"a.xml"});
    EXPECT_EQ(ReadFile(a), kHeader + kExampleBody);

    // Saved documents are not saved again until they change again.
    fs::remove(a);
    // The file was removed first, so a second save would show itself by bringing it back.
    FlushModifiedXmlDocuments();
    EXPECT_TRUE(Names(dir.Path()).empty());

    // Entries survive a flush: "b" can still be marked and saved, while "a" stays absent because
    // its flag was cleared.
    EXPECT_TRUE(MarkXmlDocumentModified(utf2Wide(b)));
    FlushModifiedXmlDocuments();
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"b.xml"});
}

TEST(XMLHandlerTest, ReplacingAModifiedEntrySavesItsDocumentFirst)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir.File("doc.xml");
    CArchiveObject other;
    // A different tree, so the file's contents tell which of the two documents was written.
    other.Set("count", Var(6), 0);

    RegisterXmlDocument(utf2Wide(path), MakeDocument(path, ExampleRoot()));
    ASSERT_TRUE(MarkXmlDocumentModified(utf2Wide(path)));
    // Registering over a marked entry writes the old document at once, without waiting for a
    // flush; otherwise its changes would be lost with it.
    RegisterXmlDocument(utf2Wide(path), MakeDocument(path, other));
    EXPECT_EQ(ReadFile(path), kHeader + kExampleBody);

    // The new entry starts unmodified.
    fs::remove(path);
    FlushModifiedXmlDocuments();
    EXPECT_FALSE(fs::exists(path));

    // Marking the same path now reaches the new document, so the file holds count 6 and no "part".
    ASSERT_TRUE(MarkXmlDocumentModified(utf2Wide(path)));
    FlushModifiedXmlDocuments();
    EXPECT_EQ(ReadFile(path), kHeader + "\n<QZ_XML>\n\t<Atr N=\"count\" V=\"6\" />\n</QZ_XML>\n");
}

} // namespace
