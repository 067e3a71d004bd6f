// Find through the exports over images made by mkfs.fat and filled by mtools; mtools'
// own listing is the reference.
#include "raw_engine/fsapi/testing/export_helpers.h"
#include "raw_engine/fsapi/testing/mounted_image.h"
#include "fat/testing/fat_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace vesp::testing;

namespace {

struct Geometry {
    int fatBits;
    uint32_t sizeKiB;
    std::vector<std::string> mkfs;
};

// FAT32 needs at least 65525 clusters, so one sector per cluster on 40 MiB.
const Geometry kGeometries[] = {
    {12, 2048, {}}, {16, 16384, {}}, {32, 40960, {"-s", "1"}}};

class FindOnEveryFatType : public ::testing::TestWithParam<Geometry> {
protected:
    void SetUp() override {
        const Geometry& g = GetParam();
        image_ = std::make_unique<FatImage>(folder_.Path(), g.fatBits, g.sizeKiB, g.mkfs);
        ASSERT_TRUE(image_->PutFile("readme.txt", "hello"));
        ASSERT_TRUE(image_->PutFile("Long Name File.TXT", "long"));
        ASSERT_TRUE(image_->MakeFolder("Sub"));
        ASSERT_TRUE(image_->PutFile("Sub\\notes.txt", "n"));
        ASSERT_TRUE(image_->MakeFolder("Sub\\Deeper"));
        ASSERT_TRUE(image_->PutFile("Sub\\Deeper\\x.txt", "x"));
        ASSERT_TRUE(image_->PutFile("Sub\\Deeper\\picture.jpg", "j"));
        ASSERT_TRUE(image_->MakeFolder("Empty"));
    }

    vesp::fat_testing::TempDir folder_;
    std::unique_ptr<FatImage> image_;
};

TEST_P(FindOnEveryFatType, RecursiveListingHoldsExactlyWhatMtoolsLists) {
    MountedImage mounted(*image_);
    const auto found = FindAll(mounted.handle(), "", "*", true);
    EXPECT_EQ(Paths(found), ToolPaths(image_->path()));
    // Pre-order: every folder comes before its contents.
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].folder.empty()) continue;
        const auto parent = std::find_if(found.begin(), found.end(), [&](const Found& f) {
            return f.Path() == found[i].folder;
        });
        ASSERT_NE(parent, found.end()) << found[i].Path();
        EXPECT_LT(parent - found.begin(), static_cast<long>(i));
    }
}

TEST_P(FindOnEveryFatType, RootHasNoDotEntriesAndSubfolderListsThemFirst) {
    MountedImage mounted(*image_);
    const auto root = FindAll(mounted.handle(), "", "*", false);
    EXPECT_EQ(Names(root), (std::set<std::string>{"readme.txt", "Long Name File.TXT", "Sub", "Empty"}));
    const auto sub = FindAll(mounted.handle(), "Sub", "*", false);
    ASSERT_GE(sub.size(), 2u);
    EXPECT_EQ(sub[0].name, ".");
    EXPECT_EQ(sub[1].name, "..");
    EXPECT_EQ(Names(sub), (std::set<std::string>{".", "..", "notes.txt", "Deeper"}));
    for (const auto& f : sub) EXPECT_EQ(f.folder, "Sub");
}

TEST_P(FindOnEveryFatType, RecordCarriesTheEntryFields) {
    MountedImage mounted(*image_);
    const auto root = FindAll(mounted.handle(), "", "*", false);
    for (const auto& f : root) {
        if (f.name == "readme.txt") {
            EXPECT_EQ(f.shortName, "README.TXT");
            EXPECT_EQ(f.record.fileSize, 5u);
            EXPECT_EQ(f.record.attributes & TWL_ATTR_FOLDER, 0u);
            EXPECT_GE(f.record.firstCluster, 2u);
            EXPECT_GE(f.record.lastWrite.year, 2020);
            EXPECT_GE(f.record.lastWrite.month, 1);
            EXPECT_EQ(f.record.lastWrite.hundredths, 0);
            EXPECT_EQ(f.record.lastAccess.hour, 0);
        } else if (f.name == "Long Name File.TXT") {
            EXPECT_EQ(f.shortName, "LONGNA~1.TXT");
        } else if (f.name == "Sub") {
            EXPECT_NE(f.record.attributes & TWL_ATTR_FOLDER, 0u);
            EXPECT_EQ(f.record.fileSize, 0u);
        }
    }
}

TEST_P(FindOnEveryFatType, MaskSearchEntersEveryFolderWhetherOrNotItMatches) {
    MountedImage mounted(*image_);
    const auto txt = FindAll(mounted.handle(), "", "*.TXT", true);
    EXPECT_EQ(Paths(txt), (std::set<std::string>{"readme.txt", "Long Name File.TXT",
                                                 "Sub\\notes.txt", "Sub\\Deeper\\x.txt"}));
    const auto sub = FindAll(mounted.handle(), "Sub", "?.txt", true);
    EXPECT_EQ(Paths(sub), (std::set<std::string>{"Sub\\Deeper\\x.txt"}));
}

TEST_P(FindOnEveryFatType, MissingFolderGivesAFinishedRecordThatStaysFinished) {
    MountedImage mounted(*image_);
    for (const char* folder : {"NoSuchFolder", "readme.txt", "Sub\\..\\Sub", "Sub\\\\Deeper"}) {
        TWLFindData* find = TWLFindFirstA(mounted.handle(), folder);
        ASSERT_NE(find, nullptr) << folder;
        EXPECT_EQ(find->status, TWL_FIND_NO_MORE) << folder;
        EXPECT_EQ(find->displayName[0], 0);
        EXPECT_EQ(find->fileSize, 0u);
        TWLFindNext(find);
        EXPECT_EQ(find->status, TWL_FIND_NO_MORE);
        TWLFindClose(find);
    }
}

TEST_P(FindOnEveryFatType, NextAfterTheEndChangesNothing) {
    MountedImage mounted(*image_);
    TWLFindData* find = TWLFindFirstExA(mounted.handle(), "", "readme.txt", 0);
    ASSERT_NE(find, nullptr);
    ASSERT_EQ(find->status, TWL_FIND_ENTRY);
    TWLFindNext(find);
    ASSERT_EQ(find->status, TWL_FIND_NO_MORE);
    const TWLFindData before = *find;
    TWLFindNext(find);
    TWLFindNext(find);
    EXPECT_EQ(std::memcmp(&before, find, sizeof before), 0);
    TWLFindClose(find);
}

TEST_P(FindOnEveryFatType, WideFormsFindTheSame) {
    MountedImage mounted(*image_);
    TWLFindData* find = TWLFindFirstExW(mounted.handle(), u"sub", u"*", 0x100 | 1);
    ASSERT_NE(find, nullptr);
    size_t count = 0;
    for (; count < 100 && find->status == TWL_FIND_ENTRY; ++count) TWLFindNext(find);
    TWLFindClose(find);
    EXPECT_EQ(count, 4u);  // notes.txt, Deeper, x.txt, picture.jpg
    TWLFindData* plain = TWLFindFirstW(mounted.handle(), u"Empty");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(Utf8(plain->displayName), ".");
    TWLFindClose(plain);
}

INSTANTIATE_TEST_SUITE_P(Fat, FindOnEveryFatType, ::testing::ValuesIn(kGeometries),
                         [](const auto& info) { return "Fat" + std::to_string(info.param.fatBits); });

TEST(Find, NamesAndFolderPathsLongerThanTheFieldsAreCut) {
    vesp::fat_testing::TempDir folder;
    FatImage image(folder.Path(), 16, 16384);
    const std::string longName(200, 'n');
    ASSERT_TRUE(image.MakeFolder(longName));
    ASSERT_TRUE(image.MakeFolder(longName + "\\" + std::string(100, 'm')));
    ASSERT_TRUE(image.PutFile(longName + "\\" + std::string(100, 'm') + "\\f.txt", "f"));
    MountedImage mounted(image);
    const auto found = FindAll(mounted.handle(), "", "f.txt", true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].folder.size(), 259u);
    EXPECT_EQ(found[0].folder.substr(0, 201), longName + "\\");
}

TEST(Find, ManyEntriesInOneFolderAreListedOnceEach) {
    vesp::fat_testing::TempDir folder;
    FatImage image(folder.Path(), 16, 16384);
    ASSERT_TRUE(image.MakeFolder("Many"));
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(image.PutFile("Many\\A rather long file name " + std::to_string(i) + ".dat", "x"));
    MountedImage mounted(image);
    const auto found = FindAll(mounted.handle(), "Many", "*.dat", false);
    EXPECT_EQ(found.size(), 60u);
    EXPECT_EQ(Names(found).size(), 60u);
}

}  // namespace
