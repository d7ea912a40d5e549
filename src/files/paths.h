#pragma once
// Viewer paths and item names. The viewer names items by paths such as
// "C:/home/ann/report.txt"; this computer has one drive, "C:", the root of the
// file system. Plain functions without state: none sends a message or logs.

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qrd {

// The error codes of file transfer and file management.
enum class FileError {
  Forbidden,
  TransferBusy,
  PathRefused,
  NotFound,
  ReadFailed,
  WriteFailed,
  NoSpace,
  IoError,
  BadSequence,
  TooLarge,
  SizeMismatch,
  HashMismatch,
  Exists,
  TooMany,
  Cancelled,
};

// "FORBIDDEN", "TRANSFER_BUSY", "FILE_PATH_REFUSED", ...
std::string_view file_error_code(FileError e);

inline constexpr std::size_t kMaxViewerPath = 1024;
inline constexpr std::size_t kMaxItemName = 255;

// The components of a viewer path (empty for the empty text), or PathRefused
// for a text over 1024 bytes, with a NUL or a backslash, or with an empty, "."
// or ".." component.
Result<std::vector<std::string>, FileError> split_viewer_path(std::string_view text);

// The canonical path (links followed) of an existing folder or file.
Result<std::string, FileError> resolve_viewer_path(std::string_view text);

// The canonical parent with the last component appended unfollowed, for the
// item an operation acts on itself (which may be a link, even a broken one).
Result<std::string, FileError> resolve_existing_path(std::string_view text);

// The drive names, upper case: "C:" when the file system root is a folder.
std::vector<std::string> collect_drive_roots();

// Names of new folders and of renamed items.
bool is_valid_item_name(std::string_view name);
// Names of uploaded files: an item name that does not end with ".qrdpart".
bool is_valid_upload_name(std::string_view name);

// A path in `folder` for `name` at which nothing exists now, not even a link:
// the name itself, else "stem (i)ext" for i = 1..9999, else the process id in
// place of i.
std::string free_download_name(const std::string& folder, std::string_view name);

// True when both paths name the same item: the same entry (device and inode,
// a link at the path not followed), or paths that resolve, links followed, to
// the same file. On this case-sensitive file system two names that differ
// only in case are usually two different items.
bool same_path_ignoring_case(const std::string& a, const std::string& b);
// Only the first rule: one entry under both names (hard links, or a
// case-blind file system). Decides a rename that changes only the case.
bool same_entry(const std::string& a, const std::string& b);

// A folder that is not a link, examined without following a link at the path.
bool is_real_dir(const std::string& path);
// The item itself can be examined (a link counts, even a broken one).
bool path_exists(const std::string& path);

// The error code for a failed write (errno), and for any other failed file
// operation; ENOSPC and EDQUOT mean the disk is full.
FileError write_error_code(int err);
FileError io_error_code(int err);

// `folder` joined with `name` by one '/'.
std::string join_path(const std::string& folder, std::string_view name);
// The folder part and the last component of an OS path.
std::string folder_of(const std::string& path);
std::string last_component(const std::string& path);

// A new temporary file for writing (mode 0644 before the umask), holding the
// lock of util/stale_temp.h while it is open. Whatever is at the name (a stale
// temporary file, a link) is removed first and never opened, so a link cannot
// redirect the write and another name of the same file is not truncated. -1
// with errno on failure.
int create_fresh_file(const std::string& path);
int create_fresh_file_at(int dir_fd, const std::string& name);

// Renames without ever replacing: 0, or the errno (EEXIST when the target is
// taken), also on file systems without RENAME_NOREPLACE.
int rename_noreplace(const std::string& from, const std::string& to);
int rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// A request id of the file messages: 1 to 64 ASCII letters, digits, '-', '_'.
bool is_request_id(std::string_view id);

// ".<request id>.qrdpart": a copy's temporary, or the part file of an upload
// whose name is too long for "<name>.qrdpart".
bool is_temporary_name(std::string_view name);
// Removes such temporaries in the open folder that a program which ended in
// the middle of its work left behind; live ones and anything else stay.
void remove_stale_temporaries(int dir_fd);

}  // namespace qrd
