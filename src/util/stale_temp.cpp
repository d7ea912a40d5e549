#include "util/stale_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <vector>

namespace qrd {
namespace {

// A writer takes its lock right after creating the file; a file this young
// may be one whose writer has not got there yet.
constexpr std::time_t kYoungSeconds = 10;

}  // namespace

void hold_temporary(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

bool remove_if_stale(int dir_fd, const std::string& name) {
  const std::time_t now_sec = std::time(nullptr);
  auto ours = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           st.st_mtim.tv_sec + kYoungSeconds < now_sec;
  };
  struct stat before;
  if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !ours(before)) return false;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened, now;
  // Still the same file under the name once it is locked: a writer that
  // renamed it away in the meantime keeps it.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
      ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && ours(now) &&
      opened.st_dev == now.st_dev && opened.st_ino == now.st_ino)
    removed = ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  ::close(fd);
  return removed;
}

void remove_stale_in(int dir_fd, const std::function<bool(std::string_view)>& named) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir))
    if (named(d->d_name)) names.emplace_back(d->d_name);
  ::closedir(dir);
  for (const auto& n : names) (void)remove_if_stale(dir_fd, n);
}

}  // namespace qrd
