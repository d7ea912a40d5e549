/*
 * Turns the path text a viewer sends into an operating system path, judges the names it may use,
 * and creates or renames files with care for what is already at a name. Text goes through
 * split_viewer_path and join_components before realpath is called, so bad syntax is refused
 * without touching the disk. Failures come back as a FileError, an errno or false, and nothing is
 * kept between calls. A name found free is free only at that moment, so the final rename must
 * itself refuse a taken target.
 */
#include "files/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "protocol/json.h"
#include "util/stale_temp.h"

namespace qrd {
namespace {

// The one drive: "C:" is the root of the file system.
constexpr char kDriveLetter = 'C';

// Exactly two bytes: "C:" and "c:" pass, while "C" and "C:x" do not. A letter of another drive
// passes too; drive_root decides whether that drive exists.
bool is_drive_component(std::string_view c) {
  return c.size() == 2 && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z')) &&
         c[1] == ':';
}

// The root folder of a drive name, or nothing when this computer has no such drive.
std::optional<std::string> drive_root(std::string_view drive) {
  // Reads the first byte unchecked, so the caller must pass a non-empty name. Lower case is folded
  // first: 'c' - 'a' + 'A' is 'C'.
  char letter = drive[0] >= 'a' ? static_cast<char>(drive[0] - 'a' + 'A') : drive[0];
  if (letter != kDriveLetter) return std::nullopt;
  return std::string("/");
}

// realpath needs every component to exist, so a missing item, a loop of links and a folder that
// may not be searched all end as nullopt.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool valid_utf8(std::string_view s) { return to_valid_utf8(s) == s; }

}  // namespace

// The switch has no default label, so a compiler that checks switches over enums can point out an
// enumerator without a text.
std::string_view file_error_code(FileError e) {
  switch (e) {
    case FileError::Forbidden: return "FORBIDDEN";
    case FileError::TransferBusy: return "TRANSFER_BUSY";
    case FileError::PathRefused: return "FILE_PATH_REFUSED";
    case FileError::NotFound: return "FILE_NOT_FOUND";
    case FileError::ReadFailed: return "FILE_READ_FAILED";
    case FileError::WriteFailed: return "FILE_WRITE_FAILED";
    case FileError::NoSpace: return "FILE_NO_SPACE";
    case FileError::IoError: return "IO_ERROR";
    case FileError::BadSequence: return "BAD_SEQUENCE";
    case FileError::TooLarge: return "TOO_LARGE";
    case FileError::SizeMismatch: return "SIZE_MISMATCH";
    case FileError::HashMismatch: return "HASH_MISMATCH";
    case FileError::Exists: return "EXISTS";
    case FileError::TooMany: return "TOO_MANY";
    case FileError::Cancelled: return "CANCELLED";
  }
  return "IO_ERROR";
}

// The root keeps its single slash: "/" and "home" give "/home", not "//home". An empty folder also
// gets a slash, so the result is then absolute.
std::string join_path(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// "/home/ann" gives "/home", "/home" gives "/", and a bare "home" gives an empty string.
std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int create_fresh_file_at(int dir_fd, const std::string& name) {
  struct stat st;
  // The link itself is examined and removed, not its target. A folder is left alone, and the
  // exclusive open below then fails with EEXIST. The result of the removal is not needed, because
  // that open also fails if the name is still taken.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(dir_fd, name.c_str(), 0);
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // The lock marks the file as in use, which is how a later clean-up tells it from a leftover.
  if (fd >= 0) hold_temporary(fd);
  return fd;
}

int create_fresh_file(const std::string& path) { return create_fresh_file_at(AT_FDCWD, path); }

int rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL leads to the fallback; other errors are final. EINVAL also means that a folder was
  // to be moved into itself, and then the last renameat reports it again.
  if (errno != EINVAL) return errno;
  // No RENAME_NOREPLACE here: link() refuses a taken name atomically; folders
  // cannot be linked, so they fall back to a check just before the rename.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0) {
    ::unlinkat(from_dir, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

bool is_request_id(std::string_view id) {
  // The bound keeps names built from an id short: a dot, 64 bytes and ".qrdpart" make 73 bytes.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kPart = ".qrdpart";
  // At least nine bytes, so the substr calls below stay in range. For ".ab1.qrdpart", 12 bytes
  // long, the id is the 12 - 1 - 8 = 3 bytes "ab1". A name of exactly nine bytes leaves an empty
  // id, which is_request_id refuses.
  if (name.size() < 1 + kPart.size() || name[0] != '.') return false;
  if (name.substr(name.size() - kPart.size()) != kPart) return false;
  return is_request_id(name.substr(1, name.size() - 1 - kPart.size()));
}

void remove_stale_temporaries(int dir_fd) { remove_stale_in(dir_fd, is_temporary_name); }

Result<std::vector<std::string>, FileError> split_viewer_path(std::string_view text) {
  if (text.size() > kMaxViewerPath) return make_err(FileError::PathRefused);
  // A NUL would end the path early once it is passed on as a C string, so the path used would
  // differ from the one checked.
  if (text.find('\0') != std::string_view::npos) return make_err(FileError::PathRefused);
  if (text.find('\\') != std::string_view::npos) return make_err(FileError::PathRefused);
  std::vector<std::string> parts;
  // The empty text succeeds with no components; join_components is what refuses it as a path.
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    std::string_view c = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // "C:/home/" is refused as well, because the text after its last slash is an empty component.
    if (c.empty() || c == "." || c == "..") return make_err(FileError::PathRefused);
    parts.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

namespace {

// The OS path a list of components names, before canonicalisation.
Result<std::string, FileError> join_components(const std::vector<std::string>& parts,
                                               std::size_t count) {
  if (count == 0) return make_err(FileError::PathRefused);
  // Must come before drive_root, which relies on a non-empty drive name. {"C:", "home", "ann"}
  // becomes "/home/ann"; a well-formed "D:" is NotFound rather than PathRefused.
  if (!is_drive_component(parts[0])) return make_err(FileError::PathRefused);
  for (std::size_t i = 1; i < count; ++i)
    if (parts[i].find(':') != std::string::npos) return make_err(FileError::PathRefused);
  auto root = drive_root(parts[0]);
  if (!root) return make_err(FileError::NotFound);
  std::string path = *root;
  for (std::size_t i = 1; i < count; ++i) path = join_path(path, parts[i]);
  return path;
}

}  // namespace

Result<std::string, FileError> resolve_viewer_path(std::string_view text) {
  auto parts = split_viewer_path(text);
  if (!parts) return make_err(parts.error());
  auto path = join_components(*parts, parts->size());
  if (!path) return path;
  auto c = canonical(*path);
  if (!c) return make_err(FileError::NotFound);
  return *c;
}

Result<std::string, FileError> resolve_existing_path(std::string_view text) {
  auto parts = split_viewer_path(text);
  if (!parts) return make_err(parts.error());
  // A drive alone has no parent to resolve. With two components a slash is certain to exist, so
  // cut below is a valid position.
  if (parts->size() < 2) return make_err(FileError::PathRefused);
  std::size_t cut = text.rfind('/');
  auto parent = resolve_viewer_path(text.substr(0, cut));
  if (!parent) return parent;
  const std::string& last = parts->back();
  // The last component does not go through join_components, so its colon check is repeated here.
  if (last.find(':') != std::string::npos) return make_err(FileError::PathRefused);
  std::string item = join_path(*parent, last);
  struct stat st;
  if (::lstat(item.c_str(), &st) != 0) return make_err(FileError::NotFound);
  return item;
}

std::vector<std::string> collect_drive_roots() {
  std::vector<std::string> names;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string name{letter, ':'};
    auto root = drive_root(name);
    if (!root) continue;
    struct stat st;
    if (::stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  return names;
}

bool is_valid_item_name(std::string_view name) {
  // The limit counts bytes, not characters.
  if (name.empty() || name.size() > kMaxItemName) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    switch (c) {
      // A colon would also make the item unreachable, since join_components refuses it after the
      // drive.
      case '\0': case '/': case '\\': case '*': case ':': case '?': case '"': case '<':
      case '>': case '|':
        return false;
      default:
        break;
    }
  }
  // Multi-byte UTF-8 sequences never end in an ASCII byte, so the last byte
  // is the last character when it is '.' or ' '.
  if (name.back() == '.' || name.back() == ' ') return false;
  return valid_utf8(name);
}

bool is_valid_upload_name(std::string_view name) {
  constexpr std::string_view kPart = ".qrdpart";
  if (!is_valid_item_name(name)) return false;
  // An upload called "a.txt.qrdpart" would collide with the part file of an upload called "a.txt".
  return !(name.size() >= kPart.size() && name.substr(name.size() - kPart.size()) == kPart);
}

std::string free_download_name(const std::string& folder, std::string_view name) {
  std::string candidate = join_path(folder, name);
  // Taken means anything at the name, a broken link included: the upload must
  // never replace an item the viewer did not name.
  if (!path_exists(candidate)) return candidate;
  // Only the last dot splits: "a.tar.gz" becomes "a.tar (1).gz". A leading dot is no extension, so
  // ".bashrc" becomes ".bashrc (1)".
  std::size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  auto numbered = [&](unsigned long n) {
    std::string file(stem);
    file += " (" + std::to_string(n) + ")";
    file += ext;
    return join_path(folder, file);
  };
  for (unsigned long i = 1; i <= 9999; ++i) {
    candidate = numbered(i);
    if (!path_exists(candidate)) return candidate;
  }
  // This last name is returned without looking at the disk.
  return numbered(static_cast<unsigned long>(::getpid()));
}

namespace {
bool same_file(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both values must agree.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

bool same_entry(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return same_file(sa, sb);
}

bool same_path_ignoring_case(const std::string& a, const std::string& b) {
  if (same_entry(a, b)) return true;
  // A link and its target are one item too: replacing one by the other would
  // leave a link that points at itself.
  struct stat sa, sb;
  // stat fails for a broken link or a missing item, and the answer is then false.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && same_file(sa, sb);
}

bool is_real_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

FileError write_error_code(int err) {
  return err == ENOSPC || err == EDQUOT ? FileError::NoSpace : FileError::WriteFailed;
}

FileError io_error_code(int err) {
  return err == ENOSPC || err == EDQUOT ? FileError::NoSpace : FileError::IoError;
}

}  // namespace qrd
