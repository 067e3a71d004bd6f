#include "driver_engine/io/file_attributes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vesp::driver {

bool IsCompressedFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // Without blocking: a FIFO must not hang the check.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  int flags = 0;
  bool compressed = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_COMPR_FL) != 0;
  close(fd);
  return compressed;
}

}  // namespace vesp::driver
