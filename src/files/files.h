#pragma once
// Per-session file state and the entry points the session task calls for the
// "file." messages: uploads, downloads, listings and file operations.
//
// Messages travel as Json objects (keys sorted); the caller writes them with
// to_wire. Everything here runs on the session task, one message at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/sha256.h"
#include "files/paths.h"
#include "protocol/json.h"
#include "util/queue.h"
#include "util/result.h"

namespace qrd {

// What the session's permissions allow of file work.
struct FilePermissions {
  bool file_transfer = false;
  bool file_manage = false;
  std::uint32_t file_max_mb = 1;  // the largest file in MiB, 1..512
};

// An owned file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset();

 private:
  int fd_ = -1;
};

// An upload: viewer to this computer, written to a part file.
struct Incoming {
  UniqueFd file;
  std::string id;
  std::string part_path;
  std::string final_path;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  std::uint64_t next_seq = 0;
  Sha256 digest;
  std::uint64_t last_acked = 0;
  std::string chunk;  // the decoded bytes of the last chunk; its buffer is reused
};

// A download: this computer to the viewer, paced by the link.
struct Outgoing {
  std::string id;
  UniqueFd file;
  std::uint64_t size = 0;
  std::uint64_t sent = 0;
  std::uint64_t next_seq = 0;
  Sha256 digest;
  bool finished = false;
  std::string chunk;  // the bytes of the last chunk read; its buffer is reused
};

// The file operation a worker thread runs; the session sets `cancel`.
struct RunningOp {
  std::string id;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// Owned by the session task; lives as long as the session. However it ends,
// its destruction closes what still runs (close_file_transfer), and a moved-
// from one holds nothing.
struct FileTransfer {
  std::optional<std::variant<Incoming, Outgoing>> transfer;
  std::string upload_dir;
  std::optional<RunningOp> op;
  FilePermissions permissions;
  Sender<Json> results;  // file operation results, from the worker threads
  bool file_ack = false;

  FileTransfer() = default;
  FileTransfer(FileTransfer&& o) noexcept;
  FileTransfer& operator=(FileTransfer&& o) noexcept;
  ~FileTransfer();
};

enum class FileSetupError { NoProfileFolder };

// Upload folder: the XDG download folder of user-dirs.dirs, else ~/Downloads,
// joined with "Vextora Support"; created only when an upload needs it. Fails
// when the home folder cannot be found.
Result<FileTransfer, FileSetupError> new_file_transfer(FilePermissions permissions, bool file_ack,
                                                       Sender<Json> results);

// The replies (0 to 2) to one inbound "file." message, to be sent in order.
std::vector<Json> handle_file_message(FileTransfer& ft, const Json& message);

// The next messages (0 to 2) of a download, as their wire texts (compact,
// keys sorted, as to_wire writes them); call when the link has room. A chunk's
// text is written straight from the bytes read, without a Json in between.
std::vector<std::string> pump_outgoing_transfer(FileTransfer& ft);

// True while a download is held and its "file.end" is not produced yet, i.e.
// while pump_outgoing_transfer has more to give.
bool wants_pump(const FileTransfer& ft);

// Ends the current transfer and returns the "error" (when `code` is given)
// and "file.cancel" that announce it.
std::vector<Json> abort_transfer(FileTransfer& ft, const std::string& id, FileError reason,
                                 std::optional<FileError> code);

// True when `result` answers the running operation (which is then forgotten):
// send it. Otherwise drop it.
bool match_op_result(FileTransfer& ft, const Json& result);

// Ends whatever runs: cancels the operation, deletes an upload's part file,
// closes a download. No message.
void close_file_transfer(FileTransfer& ft);

// True while a transfer (a finished download included) or an operation is held.
bool is_busy(const FileTransfer& ft);

}  // namespace qrd
