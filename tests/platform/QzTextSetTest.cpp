/*
 * Checks a set that gives each distinct text a number, counting from 0 in the order of adding, and
 * translates both ways between the two. One test uses a few texts that are easily confused, the
 * other enough of them to make the table grow, then clears it.
 */
#include "QzTextSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QzTextSetTest, EachTextIsFoundByItsExactTextUnderTheIdItWasAddedWith)
{
    // Texts that share a folder, a rest or a prefix with another, and the odd forms.
    const std::vector<std::string> texts = {"a.png", "/u/a.png", "/v/a.png", "/u/ab.png", "/u/a", "/u/", "", "/",
                                            "u/a.png", "/u/v/a.png", "a", "ab"};
    qz::TextSet set;
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(set.Add(texts[i]), i) << texts[i];
    // Again: the same ids, nothing added.
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(set.Add(texts[i]), i) << texts[i];
    ASSERT_EQ(set.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(set.Find(texts[i]), i) << texts[i];
        EXPECT_EQ(set.Text(static_cast<uint32_t>(i)), texts[i]);
    }
    // Each of these is a near miss: another case, a missing letter, a doubled slash or a folder
    // that was only part of a longer text. None may match.
    for (const char* missing : {"/u/A.png", "/u/a.pn", "/w/a.png", "/u//a.png", "b", "/u/v/"})
        EXPECT_EQ(set.Find(missing), qz::TextSet::kNone) << missing;
}

TEST(QzTextSetTest, ThousandsOfTextsInOneFolderAreAllFoundAfterTheTableGrows)
{
    qz::TextSet set;
    constexpr uint32_t kCount = 20000;
    for (uint32_t i = 0; i < kCount; ++i)
        ASSERT_EQ(set.Add("/tmp/unpack/e" + std::to_string(i) + ".bin"), i);
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string text = "/tmp/unpack/e" + std::to_string(i) + ".bin";
        ASSERT_EQ(set.Find(text), i);
        ASSERT_EQ(set.Text(i), text);
    }
    EXPECT_EQ(set.Find("/tmp/unpack/e" + std::to_string(kCount) + ".bin"), qz::TextSet::kNone);
    set.clear();
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.Find("/tmp/unpack/e0.bin"), qz::TextSet::kNone);
    // Numbering starts again after clear: e1.bin had id 1 before and now gets 0.
    EXPECT_EQ(set.Add("/tmp/unpack/e1.bin"), 0u);
}

} // namespace
