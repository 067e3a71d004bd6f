// The key-value store's files as any program of the user may leave them: the input names
// a key and puts at its place a file of its own bytes, a link, a folder, a FIFO, a file
// too large to be a value, or nothing; then the store reads, writes, reads back and
// removes the key.
//
// What it reaches: key checking (every part rule), Read over each kind of file (refused
// unless a regular file within the size limit, never following a link, never blocking
// on a FIFO), ReadDword's parsing of whatever the file holds, Write's folder making and
// atomic replacement over each kind of file, and Remove. What Write stored, Read must
// give back; a key that is not valid is never read or written. Everything lives in one
// private folder (in memory where the machine has /dev/shm), removed when the run ends.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fuzz_cursor.h"
#include "platform/kv_store.h"

namespace {

using vesp::platform::KvStore;

std::string g_folder;

void RemoveFolder() {
  std::error_code ignored;
  if (!g_folder.empty()) std::filesystem::remove_all(g_folder, ignored);
}

const std::string& Folder() {
  if (g_folder.empty()) {
    struct stat shm {};
    std::string pattern =
        std::string(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp") +
        "/kv-store-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
    g_folder = pattern;
    atexit(RemoveFolder);
    // A file outside the store's root, for links to point at.
    const std::string outside = g_folder + "/outside";
    const int fd = open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, "dword:00000001", 14);
      close(fd);
    }
  }
  return g_folder;
}

void PutFile(const std::string& path, std::string_view bytes, off_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!write(fd, bytes.data(), bytes.size());
  if (size > 0) (void)!ftruncate(fd, size);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesp::platform::FuzzCursor c(data, size);
  const uint8_t what = c.Byte();
  const std::string key(c.Text(80));
  std::string bytes;
  while (!c.Empty()) bytes.push_back(char(c.Byte()));
  const std::string root = Folder() + "/store";
  const KvStore store(root);
  const bool valid = KvStore::IsValidKey(key);
  if (valid) {
    // The key's place, as another program left it.
    const std::string path = root + "/" + key;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    switch (what % 6) {
      case 0:
        PutFile(path, bytes, 0);
        break;
      case 1:
        symlink((Folder() + "/outside").c_str(), path.c_str());
        break;
      case 2:
        mkdir(path.c_str(), 0700);
        break;
      case 3:
        mkfifo(path.c_str(), 0600);
        break;
      case 4:
        PutFile(path, bytes, off_t(2) << 20);  // past the largest value
        break;
      default:
        break;  // nothing there
    }
  }
  const auto read = store.Read(key);
  if (!valid && read) __builtin_trap();
  const auto dword = store.ReadDword(key);
  if (dword && !read) __builtin_trap();
  if (what & 0x80) {
    const bool wrote = store.Write(key, bytes);
    if (!valid && wrote) __builtin_trap();
    if (wrote) {
      const auto back = store.Read(key);
      if (!back || *back != bytes) __builtin_trap();
    }
    const uint32_t value = uint32_t(bytes.size()) * 2654435761u;
    if (store.WriteDword(key, value) && store.ReadDword(key) != value) __builtin_trap();
  }
  if (store.Remove(key)) {
    struct stat gone {};
    if (valid && lstat((root + "/" + key).c_str(), &gone) == 0) __builtin_trap();
  }
  // Whatever the key's place was, the file a link there pointed at is as it was.
  struct stat outside {};
  if (stat((Folder() + "/outside").c_str(), &outside) != 0 || outside.st_size != 14)
    __builtin_trap();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
