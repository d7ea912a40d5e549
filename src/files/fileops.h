#pragma once
// File management operations (mkdir, rename, delete, move, copy). Each runs on
// a thread of its own named "qrd-file-op"; its one "file.op.result" goes back
// on the session's results queue. The worker shares only the cancel flag and
// its copy of the queue's sender with the session.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "files/files.h"
#include "protocol/json.h"

namespace qrd {

inline constexpr std::uint64_t kMaxTreeEntries = 10000;
inline constexpr std::size_t kCopyBlock = 1 << 20;

// The branch of handle_file_message for the five operation types: nothing
// when a worker was started, else the refusal.
std::optional<Json> start_file_op(FileTransfer& ft, const Json& message);

// What a worker needs of a request. The worker gets these fields and never
// the message, whose ignored keys may nest arbitrarily deep.
struct FileOpRequest {
  std::string type;
  std::string id;
  std::optional<std::string> path, name, from, to;  // none: missing or not a text
  bool overwrite = false;                           // only the JSON value true
};
FileOpRequest file_op_request(const Json& message);

// The body of a worker thread: dispatch, then send the result.
void fileops_worker_thread(FileOpRequest request, std::shared_ptr<std::atomic<bool>> cancel,
                           Sender<Json> results);

// The "file.op.result" of one request.
Json fileops_dispatch(const FileOpRequest& request, const std::atomic<bool>& cancel);
Json fileops_dispatch(const Json& message, const std::atomic<bool>& cancel);

struct TreeSize {
  std::uint64_t entries = 0;  // 10,001 stands for "more than 10,000"
  std::uint64_t bytes = 0;
};
// Counts a tree without following links; with `refuse_links` a link anywhere
// gives PathRefused.
Result<TreeSize, FileError> walk_tree(const std::string& root, bool refuse_links);

// Deletes a tree (a link is removed, never followed), counting into `removed`.
Result<void, FileError> delete_tree(const std::string& path, const std::atomic<bool>& cancel,
                                    std::uint64_t& removed);

// Copies `source` into `folder` as `name`, counting folders created and files
// copied into `done`. Files go through ".<id>.qrdpart" in their folder, which
// never stays behind. `replace` lets the top item replace an existing file.
// `after_block` runs after each block written (a seam for tests).
Result<void, FileError> copy_tree(const std::string& source, const std::string& folder,
                                  const std::string& name, const std::string& id,
                                  const std::atomic<bool>& cancel, std::uint64_t& done,
                                  bool replace = false,
                                  const std::function<void()>& after_block = {});

// Runs on the worker after each block a "file.copy" writes, before the cancel
// check: tests set it to hold an operation in flight. Unset in the program.
void set_copy_block_hook(std::function<void()> hook);

// Bytes available to this user on the folder's file system, if it tells.
std::optional<std::uint64_t> free_space(const std::string& folder);

struct OpOutcome {
  std::optional<FileError> error;  // none: success
  std::uint64_t done = 0;
};
Json file_op_result(const std::string& id, const OpOutcome& outcome);

}  // namespace qrd
