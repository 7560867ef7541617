/*
 * Exercises the look-up that turns a class name into an object, and the aliases that let other
 * names stand for a class. A name goes through one process-wide map of creators, which is built
 * from the list of live creators and can be cleared to force a new build. Map and list outlast a
 * test, and most aliases registered here are never released, so alias names must not be reused
 * between tests or rows. Alias tables are written to temporary files and read back; the outcome is
 * compared with fixed expectations or with a slow model that makes the passes literally.
 */
#include "ObjectCreator.h"

#include "ArchiveStreams.h"
#include "FileSZ.h"
#include "MemFileSZ.h"
#include "QzUnicode.h"

#include "AllocationProbe.h"
#include "RecordBytes.h"
#include "SceneCreators.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

// An object of another family than the nodes.
class CMPlain : public CMObject {};

} // namespace enginetest

namespace {

using enginetest::CMPlain;
using Bytes = RecordBytes::Bytes;
using CreatorList = CObjListMaintainer<CBaseObjectCreator>;

// Being at namespace scope, this creator exists before a test builds the map and stays until the
// process ends, so CMPlain can serve as a class and as an alias target in all the tests.
CObjectCreatorMapper<CMPlain> g_plainCreator(L"CMPlain", nullptr);

// Counts the objects alive in the process. Tests compare it before and after a step, so an object
// that is created and not deleted shows as a difference.
int32_t LiveObjects() { return CObjListMaintainer<CMObject>::GetCount(); }

// The class of the object the name creates, or "" when it creates none.
std::string Created(const wchar_t* name)
{
    // The class name is copied into the result before the object is deleted on return, so a call
    // leaves the number of live objects as it was.
    std::unique_ptr<CMObject> object(CreateObjectByName(name));
    return object ? object->GetClassName() : std::string();
}

TEST(ObjectCreatorTest, NamesAreLookedUpAsGivenThenWithCM)
{
    struct Case {
        const wchar_t* name;
        const char* creates;
    };
    // CGeometry is unknown as given and is tried again as CMGeometry. CCMNode would become
    // CMCMNode, which nobody creates, and Node has no leading C to replace. Case and trailing
    // blanks count, so cmnode and "CMNode " fail too.
    const Case cases[] = {
        {L"CMNode", "CMNode"},
        {L"CNode", "CMNode"},
        {L"CMGeometry", "CMGeometry"},
        {L"CGeometry", "CMGeometry"},
        {L"Node", ""},
        {L"MNode", ""},
        {L"C", ""},
        {L"CM", ""},
        {L"CMFoo", ""},
        {L"CFoo", ""},
        {L"CCMNode", ""},
        {L"", ""},
        {L"cmnode", ""},
        {L"cnode", ""},
        {L"CMNODE", ""},
        {L"CMNode ", ""},
    };
    const int32_t live = LiveObjects();
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
        EXPECT_EQ(Created(row.name), row.creates);
    }
    EXPECT_EQ(CreateObjectByName(nullptr), nullptr);
    EXPECT_EQ(LiveObjects(), live);
}

TEST(ObjectCreatorTest, RetryPutsCMBeforeTheRestOfTheName)
{
    // The map may already be built from an earlier test. Clearing it makes the next look-up build
    // one that includes the creator made below.
    ClearObjectCreatorMap();
    {
        CObjectCreatorMapper<CMPlain> foo(L"CMFoo", nullptr);
        EXPECT_EQ(Created(L"CFoo"), "CMPlain");
        EXPECT_EQ(Created(L"CMFoo"), "CMPlain");
    }
    // A creator that is gone is not found any more.
    EXPECT_EQ(Created(L"CFoo"), "");
    EXPECT_EQ(Created(L"CMFoo"), "");

    // A name that starts with CM is not tried again.
    ClearObjectCreatorMap();
    // CMMBar is just the name a retry of CMBar would form: the C dropped and CM put before MBar.
    // If names starting with CM were retried, CMBar would create a CMPlain here.
    CObjectCreatorMapper<CMPlain> doubled(L"CMMBar", nullptr);
    EXPECT_EQ(Created(L"CMBar"), "");
    EXPECT_EQ(Created(L"CMMBar"), "CMPlain");
}

TEST(ObjectCreatorTest, TheMapIsBuiltOnceAndTheFirstCreatorOfANameWins)
{
    // This look-up makes sure the map stands before the late creator is constructed; without it
    // the next look-up could build the map and find CMLate at once.
    EXPECT_EQ(Created(L"CMNode"), "CMNode");
    CObjectCreatorMapper<CMPlain> late(L"CMLate", nullptr);
    EXPECT_EQ(Created(L"CMLate"), "") << "a creator made after the map was built waits for the next build";
    ClearObjectCreatorMap();
    EXPECT_EQ(Created(L"CMLate"), "CMPlain");

    ClearObjectCreatorMap();
    // Held by pointer so that it can be destroyed ahead of the second creator, against the usual
    // order of locals.
    auto first = std::make_unique<CObjectCreatorMapper<CMGeometry>>(L"CMTwice", nullptr);
    CObjectCreatorMapper<CMPlain> second(L"CMTwice", nullptr);
    EXPECT_EQ(Created(L"CMTwice"), "CMGeometry");
    // The map is not cleared after this, so destroying the first creator must by itself let the
    // name pass to the second.
    first.reset();
    EXPECT_EQ(Created(L"CMTwice"), "CMPlain");
}

TEST(ObjectCreatorTest, CreatorsKeepTheirNamesAndCloneThemselves)
{
    EXPECT_STREQ(g_geometryCreator.GetName(), L"CMGeometry");
    EXPECT_EQ(g_geometryCreator.GetBaseClassName(), L"CMNode");
    EXPECT_EQ(g_nodeCreator.GetBaseClassName(), L"");
    // Renaming has no effect on a start-up creator, so its entry in the map keeps matching its
    // name.
    g_geometryCreator.SetName(L"Other");
    EXPECT_STREQ(g_geometryCreator.GetName(), L"CMGeometry");
    EXPECT_FALSE(g_geometryCreator.IsAlias());
    EXPECT_FALSE(g_geometryCreator.DeletesOnRelease());

    const int32_t creators = CreatorList::GetCount();
    g_geometryCreator.Release(); // a start-up creator is not deleted
    EXPECT_EQ(CreatorList::GetCount(), creators);
    EXPECT_EQ(FindObjectCreator(L"CMGeometry"), &g_geometryCreator);

    // A clone joins the creator list for as long as it lives, hence the count of one more. The
    // pointer here owns it and takes it out again at the end of the test.
    std::unique_ptr<CBaseObjectCreator> clone(g_geometryCreator.Clone());
    EXPECT_EQ(CreatorList::GetCount(), creators + 1);
    EXPECT_STREQ(clone->GetName(), L"CMGeometry");
    EXPECT_EQ(clone->GetBaseClassName(), L"CMNode");
    EXPECT_FALSE(clone->IsAlias());
    std::unique_ptr<CMObject> made(clone->Create());
    EXPECT_EQ(made->GetClassName(), "CMGeometry");
}

TEST(ClassAliasTest, AnAliasUsesACopyOfTheTargetCreator)
{
    // A null name, a null target and an unknown target are all refused, and a refusal leaves no
    // creator under the alias.
    EXPECT_FALSE(RegisterClassAlias(nullptr, L"CMNode"));
    EXPECT_FALSE(RegisterClassAlias(L"AliasOfNothing", nullptr));
    EXPECT_FALSE(RegisterClassAlias(L"AliasOfNothing", L"CMNope"));
    EXPECT_EQ(FindObjectCreator(L"AliasOfNothing"), nullptr);

    ASSERT_TRUE(RegisterClassAlias(L"OldNode", L"CMNode"));
    CBaseObjectCreator* alias = FindObjectCreator(L"OldNode");
    ASSERT_NE(alias, nullptr);
    EXPECT_NE(alias, &g_nodeCreator);
    EXPECT_STREQ(alias->GetName(), L"OldNode");
    // An alias reports its target's name as its base class name. The creator of CMNode itself
    // reports an empty one, so the copy differs from its source here.
    EXPECT_EQ(alias->GetBaseClassName(), L"CMNode");
    EXPECT_TRUE(alias->IsAlias());
    EXPECT_TRUE(alias->DeletesOnRelease());
    EXPECT_EQ(Created(L"OldNode"), "CMNode");

    // An alias may name an alias; a known name is never redirected.
    EXPECT_TRUE(RegisterClassAlias(L"OlderNode", L"OldNode"));
    EXPECT_EQ(Created(L"OlderNode"), "CMNode");
    // The call returns true although nothing changes: success means that the name can be created,
    // not that it now leads to the given target. The table reader's passes count a known name as
    // resolved in the same way.
    EXPECT_TRUE(RegisterClassAlias(L"CMNode", L"CMGeometry"));
    EXPECT_EQ(FindObjectCreator(L"CMNode"), &g_nodeCreator);
    EXPECT_EQ(Created(L"CMNode"), "CMNode");
    EXPECT_TRUE(RegisterClassAlias(L"OldNode", L"CMGeometry"));
    EXPECT_EQ(Created(L"OldNode"), "CMNode");

    // Aliases outlive the map.
    ClearObjectCreatorMap();
    EXPECT_EQ(Created(L"OldNode"), "CMNode");
    EXPECT_EQ(Created(L"OlderNode"), "CMNode");

    ASSERT_TRUE(RegisterClassAlias(L"ShortLivedAlias", L"CMPlain"));
    const int32_t creators = CreatorList::GetCount();
    // An alias is deleted by its release, unlike a start-up creator, so the pointer must not be
    // used afterwards. The name disappears from the look-up at once, without clearing the map, and
    // other aliases stay.
    FindObjectCreator(L"ShortLivedAlias")->Release();
    EXPECT_EQ(CreatorList::GetCount(), creators - 1);
    EXPECT_EQ(Created(L"ShortLivedAlias"), "");
    EXPECT_EQ(Created(L"OldNode"), "CMNode");
}

// One alias table with the result of reading it, the position the file is left at and what the
// names create afterwards.
struct AliasCase {
    const char* name;
    Bytes table;
    bool ok;
    // -1 leaves the position unchecked, as for the tables that are cut short.
    int64_t endsAt;  // from the start of the table
    // An empty class name means that the alias must create nothing.
    std::vector<std::pair<const wchar_t*, const char*>> creates;
};

// The count is written as given and need not match the pairs, which lets a row claim too many,
// none or a negative number of them.
Bytes AliasTable(int32_t count, const std::vector<std::pair<const char*, const char*>>& pairs)
{
    RecordBytes r;
    r.Int32(count);
    for (const auto& [alias, target] : pairs)
        r.String(alias).String(target);
    return r.Data();
}

TEST(ClassAliasTest, TableIsReadInPassesUntilEveryAliasResolves)
{
    // In the first pass T1A fails, because T1B is not registered yet, and T1B succeeds; the second
    // pass then resolves T1A.
    const Bytes forward = AliasTable(2, {{"T1A", "T1B"}, {"T1B", "CMNode"}});
    // This takes as many passes as there are pairs: T2C in the first, T2B in the second and T2A in
    // the third.
    const Bytes chain = AliasTable(3, {{"T2A", "T2B"}, {"T2B", "T2C"}, {"T2C", "CMGeometry"}});
    // T3A can never resolve and T3C depends on it, yet T3B between them must still be registered.
    const Bytes unresolved = AliasTable(3, {{"T3A", "T3Missing"}, {"T3B", "CMNode"}, {"T3C", "T3A"}});
    const Bytes known = AliasTable(1, {{"CMNode", "CMGeometry"}});
    // A table whose aliases cannot all be resolved still reads as a success, but the file is left
    // at 4, just after the count. A cut table is a failure, and still the whole pairs before the
    // cut are registered, as T7A shows.
    const AliasCase cases[] = {
        {"later_alias_as_target", forward, true, static_cast<int64_t>(forward.size()),
         {{L"T1A", "CMNode"}, {L"T1B", "CMNode"}}},
        {"chain_in_reverse_order", chain, true, static_cast<int64_t>(chain.size()),
         {{L"T2A", "CMGeometry"}, {L"T2B", "CMGeometry"}, {L"T2C", "CMGeometry"}}},
        {"unresolvable_leaves_the_file_after_the_count", unresolved, true, 4,
         {{L"T3A", ""}, {L"T3B", "CMNode"}, {L"T3C", ""}}},
        {"known_name_kept", known, true, static_cast<int64_t>(known.size()), {{L"CMNode", "CMNode"}}},
        {"empty_reads_only_the_count", AliasTable(0, {{"T4A", "CMNode"}}), true, 4, {{L"T4A", ""}}},
        {"negative_reads_only_the_count", AliasTable(-2, {{"T5A", "CMNode"}}), true, 4, {{L"T5A", ""}}},
        {"cut_short", AliasTable(2, {{"T6A", "CMNode"}}), false, -1, {}},
        {"huge_count_is_a_cut_table", AliasTable(0x7FFFFFFF, {{"T7A", "CMNode"}}), false, -1, {{L"T7A", "CMNode"}}},
    };
    TempDir dir;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The table stands after other data, as it does in a scene file.
        const Bytes lead = {0xAA, 0xBB, 0xCC};
        const std::string path = dir.File(std::string(row.name) + ".bin");
        {
            // The stream closes with this block, so the bytes are in the file before it is opened
            // for reading.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(lead.data()), static_cast<std::streamsize>(lead.size()));
            out.write(reinterpret_cast<const char*>(row.table.data()), static_cast<std::streamsize>(row.table.size()));
        }
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
        file.Seek(static_cast<int64_t>(lead.size()), 0);
        bool ok = false;
        std::size_t largest = 0;
        {
            AllocationProbe probe;
            ok = ReadClassAliasTable(file);
            largest = probe.Largest();
        }
        // The claimed count must not size a buffer in advance: with 0x7FFFFFFF pairs announced and
        // one present, no single allocation may reach 4096 bytes.
        EXPECT_LT(largest, 4096u);
        EXPECT_EQ(ok, row.ok);
        if (row.endsAt >= 0) {
            // Positions count from the start of the file, so a table left after its count is at 3
            // + 4 = 7.
            EXPECT_EQ(file.GetPosition(), static_cast<int64_t>(lead.size()) + row.endsAt);
        }
        for (const auto& [alias, creates] : row.creates)
            EXPECT_EQ(Created(alias), creates) << testing::PrintToString(std::wstring(alias));
    }
}

// The table as the passes read it: each pass calls RegisterClassAlias for every pair in
// order, until a pass in which every call succeeds or as many passes as pairs. Works on names
// alone; known names are those with a creator before the table is read.
struct AliasPassModel {
    // Holds the target as the pair names it, which may be another alias; createdClass holds the
    // class that is finally made.
    std::vector<std::pair<std::string, std::string>> registered;  // alias, target, in order
    std::map<std::string, std::string> createdClass;
    bool allResolved = false;

    // Must run before the table is read. It asks the real look-up which names are known, and after
    // the read the new aliases would count as known and be missing from the result.
    explicit AliasPassModel(const std::vector<std::pair<std::string, std::string>>& pairs)
    {
        auto known = [&](const std::string& name) -> std::string {
            const auto found = createdClass.find(name);
            if (found != createdClass.end())
                return found->second;
            CBaseObjectCreator* creator = FindObjectCreator(utf2Wide(name).c_str());
            if (!creator)
                return {};
            // A creator found under an alias makes an object of another class than its name says,
            // so the class is learnt by making one.
            std::unique_ptr<CMObject> object(creator->Create());
            return object->GetClassName();
        };
        // A pass that resolves nothing changes nothing for the next, so as many passes as pairs
        // are enough. A chain of 40 in which each names the next resolves one alias a pass and
        // finishes in pass 40.
        for (std::size_t pass = 0; pass < pairs.size(); ++pass) {
            bool all = true;
            for (const auto& [alias, target] : pairs) {
                // A known name is skipped without clearing the flag, so it counts as resolved even
                // if its target is unknown.
                if (!known(alias).empty())
                    continue;
                const std::string created = known(target);
                if (created.empty()) {
                    all = false;
                    continue;
                }
                // Takes effect within the same pass, so a later pair can already use this alias as
                // its target.
                createdClass[alias] = created;
                registered.emplace_back(alias, target);
            }
            if (all) {
                allResolved = true;
                return;
            }
        }
    }
    // Widens char by char, which is right for the ASCII names used in these tables but not for
    // UTF-8 in general.
    static std::wstring utf2Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
};

// A forged count over megabytes of zeros (a pair of empty names every two bytes) is read
// as the pairs those bytes hold, held at about their stored cost; a table is read only
// within its section, so pairs past the section's end are a table cut short.
TEST(ClassAliasTest, PairsAreReadWithinTheSectionAtAboutTheirStoredCost)
{
    TempDir dir;
    // 16 MiB of zeros hold 8,388,608 pairs, far fewer than the count claims, so the read has to
    // end in failure.
    const std::size_t zeros = 16u << 20;
    const std::string forged = dir.File("forged.bin");
    {
        RecordBytes table;
        table.Int32(0x7FFFFFFF);
        std::ofstream out(forged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(table.Data().data()), static_cast<std::streamsize>(table.Data().size()));
        const std::vector<char> block(1u << 20, 0);
        for (std::size_t i = 0; i < zeros; i += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    CFileSZ file;
    ASSERT_TRUE(file.Open(forged.c_str(), CFileSZ::kRead));
    std::size_t peak = 0;
    {
        AllocationProbe probe;
        EXPECT_FALSE(ReadClassAliasTable(file));
        peak = probe.Peak();
    }
    // Ten bytes held per stored byte comes to 20 for a pair of empty names.
    EXPECT_LT(peak, 10 * zeros) << "held per stored byte: " << static_cast<double>(peak) / zeros;

    // The section ends after the first pair: the second, in the bytes after it, is not read.
    RecordBytes table;
    table.Int32(2).String("SectionEndA").String("CMNode");
    // 4 bytes of count, 1 + 11 for the alias and 1 + 6 for the target: the limit falls at 23.
    const std::size_t firstEnds = table.Data().size();
    table.String("SectionEndB").String("CMNode");
    const std::string cut = dir.File("cut.bin");
    {
        std::ofstream out(cut, std::ios::binary);
        out.write(reinterpret_cast<const char*>(table.Data().data()), static_cast<std::streamsize>(table.Data().size()));
    }
    CFileSZ section;
    ASSERT_TRUE(section.Open(cut.c_str(), CFileSZ::kRead));
    EXPECT_FALSE(ReadClassAliasTable(section, static_cast<int64_t>(firstEnds)));
    // The pair inside the section stays registered even though the read as a whole failed.
    EXPECT_NE(FindObjectCreator(L"SectionEndA"), nullptr);
    EXPECT_EQ(FindObjectCreator(L"SectionEndB"), nullptr);
}

// An environment may alias a great many names. Each alias holds its creator, which keeps its
// name, and the map's entry, which refers to that name instead of copying it; the class name
// it stands for is kept as UTF-8.
TEST(ClassAliasTest, AnAliasHoldsItsCreatorAndItsNameOnce)
{
    struct Case {
        const char* what;
        const char* stem;
        // Passes made literally would resolve one alias each here, 20000 in all.
        bool chain; // each alias names the next one, the last CMNode
    };
    const Case cases[] = {
        {"short names", "CHeldA", false},
        {"short names in a chain", "CHeldB", true},
        {"long names", "CAnAliasOfAnOldClassNameFromAnOlderFile", false},
    };
    constexpr int kPairs = 20000;
    TempDir dir;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        // Numbering from 100000 gives all names of a row the same length, so the size of the first
        // one stands for the rest in the limit below.
        const auto alias = [&](int i) { return std::string(row.stem) + std::to_string(100000 + i); };
        RecordBytes table;
        table.Int32(kPairs);
        for (int i = 0; i < kPairs; ++i)
            table.String(alias(i)).String(row.chain && i + 1 < kPairs ? alias(i + 1) : std::string("CMNode"));
        const std::string path = dir.File(std::string(row.stem) + ".bin");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(table.Data().data()), static_cast<std::streamsize>(table.Data().size()));
        }
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
        // Built ahead of the probe, so that the map's entries for the existing creators are not
        // charged to the aliases.
        BuildObjectCreatorMap();
        std::size_t peak = 0;
        {
            AllocationProbe probe;
            ASSERT_TRUE(ReadClassAliasTable(file));
            peak = probe.Peak();
        }
        for (int i : {0, kPairs / 2, kPairs - 1})
            EXPECT_EQ(Created(utf2Wide(alias(i)).c_str()), "CMNode") << i;
        // The last alias but one is the last that names another alias in a chain. Its base class
        // name must be that alias, not the class at the end.
        CBaseObjectCreator* last = FindObjectCreator(utf2Wide(alias(kPairs - 2)).c_str());
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->GetBaseClassName(), row.chain ? utf2Wide(alias(kPairs - 1)) : L"CMNode");
        // The creator and its wide name, the map's node, and the table's bytes while it is read.
        const std::size_t name = 4 * (alias(0).size() + 1);
        const std::size_t stored = table.Data().size() / kPairs;
        // For CHeldA a name has 12 characters, so 4 * 13 = 52 bytes wide, and a stored pair takes
        // 13 + 7 = 20. The limit is then the creator's size + 52 + 96 + 40.
        EXPECT_LE(peak / kPairs, sizeof(CObjectCreatorMapper<CMPlain>) + name + 96 + 2 * stored)
            << "held per alias: " << peak / kPairs;
    }
}

TEST(ClassAliasTest, OneReadGivesWhatThePassesGive)
{
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pairs;  // "@" stands for the row's prefix
    };
    auto chain = [](int n, bool targetsLater) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (int i = 0; i < n; ++i) {
            // Counting down puts the pair that names CMNode first, so each target is already known
            // when its alias is reached.
            const int k = targetsLater ? i : n - 1 - i;
            pairs.emplace_back("@" + std::to_string(k), k == n - 1 ? "CMNode" : "@" + std::to_string(k + 1));
        }
        return pairs;
    };
    // A fixed scramble of names, targets and known classes, with repeats and loops.
    std::vector<std::pair<std::string, std::string>> scramble;
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t range) {
        // The arithmetic wraps at 32 bits and the seed is fixed, so every run tests the same
        // pairs. The result is taken from the upper half because the low bits of such a generator
        // repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % range;
    };
    const char* classes[] = {"CMNode", "CMGeometry", "CMLight", "CMPlain"};
    for (int i = 0; i < 80; ++i) {
        const std::string alias = next(10) == 0 ? classes[next(4)] : "@" + std::to_string(next(30));
        // Targets run to @33 but aliases only to @29, so some targets can never be resolved. With
        // 80 pairs over 30 names, repeats are certain.
        const std::string target = next(6) == 0 ? classes[next(4)] : "@" + std::to_string(next(34));
        scramble.emplace_back(alias, target);
    }
    // In the cycle with a way out, the first pass registers only @B as CMGeometry, by the third
    // pair; the second pass gives @A the same class through @B. In the row where a later pair
    // wins, @X fails on the unknown @Y and is then taken by its second pair.
    const Row rows[] = {
        {"each names the one after it: one alias a pass", chain(40, true)},
        {"each names the one before it: all in one pass", chain(40, false)},
        {"a cycle resolves nothing", {{"@A", "@B"}, {"@B", "@C"}, {"@C", "@A"}}},
        {"a cycle with a way out", {{"@A", "@B"}, {"@B", "@A"}, {"@B", "CMGeometry"}}},
        {"unknown targets, and aliases of them", {{"@A", "@Missing"}, {"@B", "CMNode"}, {"@C", "@A"}, {"@D", "@B"}}},
        {"a later pair of a name wins in the first pass", {{"@X", "@Y"}, {"@Y", "CMNode"}, {"@X", "CMGeometry"}}},
        {"an earlier pair of a name wins once its target is known", {{"@Y", "CMNode"}, {"@X", "@Y"}, {"@X", "CMGeometry"}}},
        {"a pair of itself", {{"@S", "@S"}, {"@T", "@S"}}},
        {"known class names are not redirected", {{"CMNode", "CMGeometry"}, {"@K", "CMNode"}}},
        {"a scramble", scramble},
    };
    TempDir dir;
    int rowIndex = 0;
    // Each row is read whole and cut short: the passes over a cut table still resolve what
    // the pairs read allow.
    for (const bool cut : {false, true})
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (cut ? " (cut short)" : ""));
        // The index runs on through the cut round, so no name comes back there that the first
        // round has registered and made known.
        const std::string prefix = "OneRead" + std::to_string(rowIndex++) + "_";
        std::vector<std::pair<std::string, std::string>> pairs;
        for (auto [alias, target] : row.pairs) {
            if (alias[0] == '@')
                alias = prefix + alias.substr(1);
            if (target[0] == '@')
                target = prefix + target.substr(1);
            pairs.emplace_back(alias, target);
        }
        // Built from the state before the read, which it has to predict.
        const AliasPassModel model(pairs);

        RecordBytes table;
        // The cut table claims two pairs more than it holds whole. The first of them breaks off in
        // its target, which announces 10 bytes and has one, so it must not register anything.
        table.Int32(static_cast<int32_t>(pairs.size() + (cut ? 2 : 0)));
        for (const auto& [alias, target] : pairs)
            table.String(alias).String(target);
        if (cut)
            table.String(prefix + "Cut").Raw8(10).Raw8('a');
        const Bytes bytes = table.Data();
        const std::string path = dir.File(prefix + ".bin");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        CFileSZ file;
        ASSERT_TRUE(file.Open(path.c_str(), CFileSZ::kRead));
        std::map<std::string, CBaseObjectCreator*> knownBefore;
        for (const auto& [alias, target] : pairs)
            knownBefore[alias] = FindObjectCreator(AliasPassModel::utf2Wide(alias).c_str());
        // New creators are added at the newest end of the list, so walking on from this one after
        // the read meets just the creators that the read made.
        CBaseObjectCreator* newestBefore = CreatorList::GetHead();
        EXPECT_EQ(ReadClassAliasTable(file), !cut);
        if (!cut) {
            EXPECT_EQ(file.GetPosition(), model.allResolved ? static_cast<int64_t>(bytes.size()) : 4);
        }

        // The alias creators made, oldest first, against the passes' order.
        std::vector<std::pair<std::string, std::string>> made;
        CBaseObjectCreator* first = newestBefore ? newestBefore->CreatorList::GetNewer() : CreatorList::GetFirst();
        for (CBaseObjectCreator* c = first; c; c = c->CreatorList::GetNewer())
            made.emplace_back(wide2utf(c->GetName()), wide2utf(c->GetBaseClassName().c_str()));
        // Compares order as well as content: one creator for each alias, made in the order of the
        // passes and carrying the target as written in the table.
        EXPECT_EQ(made, model.registered);
        for (const auto& [alias, target] : pairs) {
            const auto expected = model.createdClass.find(alias);
            CBaseObjectCreator* creator = FindObjectCreator(AliasPassModel::utf2Wide(alias).c_str());
            // Names with a creator before the read must keep that very creator, whatever the table
            // says about them.
            if (knownBefore[alias]) {
                EXPECT_EQ(creator, knownBefore[alias]) << alias << " is not redirected";
                continue;
            }
            if (expected == model.createdClass.end()) {
                EXPECT_EQ(creator, nullptr) << alias;
                continue;
            }
            ASSERT_NE(creator, nullptr) << alias;
            std::unique_ptr<CMObject> object(creator->Create());
            EXPECT_EQ(object->GetClassName(), expected->second) << alias;
        }
    }
}

TEST(ReadObjectOfClassTest, OnlyAnObjectOfTheFamilyIsKept)
{
    struct Case {
        const char* name;
        Bytes record;
        const char* creates; // "" for none
    };
    const Bytes tail = {1, 2, 3};
    auto named = [&](const char* className) { return RecordBytes().String(className).Append(tail).Data(); };
    // CGeometry is found through the CM retry. CMPlain can be created but is no CMNode, so it has
    // to be deleted again. The last record announces a name of 5 bytes and holds 2.
    const Case cases[] = {
        {"node", named("CMNode"), "CMNode"},
        {"derived_class", named("CGeometry"), "CMGeometry"},
        {"other_family", named("CMPlain"), ""},
        {"unknown_class", named("CMMissing"), ""},
        {"cut_short_name", {0x05, 'C', 'M'}, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const int32_t live = LiveObjects();
        CMemFileSZ mem(row.record.data(), row.record.size());
        ArchiveStreams archive(&mem, &mem);
        std::unique_ptr<CMNode> node = ReadObjectOfClass<CMNode>(archive);
        const bool made = *row.creates != '\0';
        ASSERT_EQ(node != nullptr, made);
        EXPECT_EQ(archive.failed, !made);
        EXPECT_EQ(LiveObjects(), live + (made ? 1 : 0)) << "a refused object is not kept alive";
        if (made) {
            EXPECT_EQ(node->GetClassName(), row.creates);
            // Reading stops right after the class name; the object's own data is left in the
            // stream for the caller.
            EXPECT_EQ(mem.BytesLeft(), static_cast<int64_t>(tail.size()));
        }
    }
}

} // namespace
