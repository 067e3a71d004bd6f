#include "driver_engine/create/file_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "driver_engine/create/testing/run_tool.h"

namespace vesp::creation {
namespace {

using testing::TempFolder;

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FileStat {
    bool exists;
    mode_t mode;
    uint64_t size;
    uint64_t allocated;
};

FileStat StatOf(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return {false, 0, 0, 0};
    return {true, st.st_mode, static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512};
}

constexpr uint64_t kSize = 8 * 1024 * 1024;

TEST(FileTarget, NewFileIsPrivateAndReservesItsSpace) {
    TempFolder folder;
    const std::string path = folder.File("new.twly");
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(FileTarget::CreateContainer(path, kSize, false, target), 0);
    const FileStat st = StatOf(path);
    EXPECT_TRUE(S_ISREG(st.mode));
    EXPECT_EQ(st.mode & 07777, 0600u);
    EXPECT_EQ(st.size, kSize);
    EXPECT_GE(st.allocated, kSize);
}

TEST(FileTarget, ExpandableFileIsSparse) {
    TempFolder folder;
    const std::string path = folder.File("sparse.twly");
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(SparseFilesSupported(path), 0);
    ASSERT_EQ(FileTarget::CreateContainer(path, kSize, true, target), 0);
    const uint8_t bytes[512] = {1};
    ASSERT_TRUE(target->Seek(4096));
    ASSERT_TRUE(target->Write(bytes, sizeof bytes));
    ASSERT_TRUE(target->Flush());
    const FileStat st = StatOf(path);
    EXPECT_EQ(st.size, kSize);
    EXPECT_LT(st.allocated, kSize / 8);
}

TEST(FileTarget, ReplacesARegularFileKeepingItsMode) {
    TempFolder folder;
    const std::string path = folder.File("old.twly");
    std::ofstream(path) << std::string(100000, 'x');
    chmod(path.c_str(), 0640);
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 0);
    target.reset();
    EXPECT_EQ(Contents(path), std::string(65536, '\0'));
    EXPECT_EQ(StatOf(path).mode & 07777, 0640u);
}

TEST(FileTarget, RefusesAnythingButAnUnlockedRegularFile) {
    TempFolder folder;
    const std::string dir = folder.File("dir");
    mkdir(dir.c_str(), 0700);
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifoWithReader = folder.File("fifo2");
    ASSERT_EQ(mkfifo(fifoWithReader.c_str(), 0600), 0);
    const int reader = open(fifoWithReader.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string flocked = folder.File("flocked.twly");
    std::ofstream(flocked) << "open container";
    const int flockHolder = open(flocked.c_str(), O_RDONLY);
    ASSERT_EQ(flock(flockHolder, LOCK_SH), 0);
    const std::string recordLocked = folder.File("locked.twly");
    std::ofstream(recordLocked) << "open container";
    // Record locks belong to a process (and any close in it drops them), so another
    // process holds this one until the test lets it go.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(toChild[1]);
        const int fd = open(recordLocked.c_str(), O_RDWR);
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        const char ok = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!write(fromChild[1], &ok, 1);
        char wait;
        (void)!read(toChild[0], &wait, 1);
        _exit(0);
    }
    close(toChild[0]);
    char locked = 0;
    ASSERT_EQ(read(fromChild[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');

    const std::string targets[] = {dir, fifo, fifoWithReader, "/dev/null", flocked, recordLocked,
                                   folder.File("missing/dir/new.twly")};
    for (const std::string& path : targets) {
        const FileStat before = StatOf(path);
        std::unique_ptr<FileTarget> target;
        EXPECT_EQ(FileTarget::CreateContainer(path, 65536, false, target), 1) << path;
        EXPECT_EQ(target, nullptr) << path;
        const FileStat after = StatOf(path);
        EXPECT_EQ(after.exists, before.exists) << path;
        EXPECT_EQ(after.mode, before.mode) << path;
        EXPECT_EQ(after.size, before.size) << path;
        EXPECT_EQ(FileTarget::OpenExisting(path, target), 1) << path;
    }
    EXPECT_EQ(Contents(flocked), "open container");
    EXPECT_EQ(Contents(recordLocked), "open container");
    close(reader);
    close(flockHolder);
    close(toChild[1]);
    waitpid(holder, nullptr, 0);
    close(fromChild[0]);
    close(fromChild[1]);
}

TEST(FileTarget, OpenExistingKeepsTheSizeAndWritesInPlace) {
    TempFolder folder;
    const std::string path = folder.File("c.twly");
    std::ofstream(path) << std::string(4096, 'a');
    std::unique_ptr<FileTarget> target;
    ASSERT_EQ(FileTarget::OpenExisting(path, target), 0);
    const uint8_t b[2] = {'x', 'y'};
    ASSERT_TRUE(target->Seek(10));
    ASSERT_TRUE(target->Write(b, 2));
    ASSERT_TRUE(target->Flush());
    target.reset();
    std::string expected(4096, 'a');
    expected[10] = 'x';
    expected[11] = 'y';
    EXPECT_EQ(Contents(path), expected);
    EXPECT_EQ(FileTarget::OpenExisting(folder.File("absent"), target), 1);
    EXPECT_FALSE(StatOf(folder.File("absent")).exists);
}

TEST(FileTarget, SparseSupportNeedsAnExaminableFolder) {
    EXPECT_EQ(SparseFilesSupported("/nonexistent-folder-of-vesp/x.twly"), 1);
    EXPECT_EQ(SparseFilesSupported("relative-name.twly"), 0);
    EXPECT_EQ(SparseFilesSupported("\\Device\\HarddiskVolume3"), 93);
}

}  // namespace
}  // namespace vesp::creation
