#pragma once
// Helpers for the file tests: a real temporary folder addressed by viewer
// paths, small files, and a size-limited tmpfs for disk-full cases.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"

namespace qrd::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Makes a file look as if it had been left a while ago.
inline void age(const fs::path& p) {
  struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

class FilesTest : public ::testing::Test {
 protected:
  // The canonical form, so that resolved paths compare equal to it.
  fs::path root() const { return fs::canonical(tmp_.path()); }
  std::string vp(const fs::path& p) const { return "C:" + p.string(); }
  std::string vp(const char* rel) const { return vp(root() / rel); }

  TempDir tmp_;
};

// A tmpfs of `bytes` mounted inside a folder; unmounted with the object.
class SmallFs {
 public:
  SmallFs(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

}  // namespace qrd::test
