/*
 * Runs at most one upload or download per session and passes folder operations on.
 * handle_file_message checks each message and calls a handler, which returns the replies to send.
 * An upload is written to a part file that gets its final name only after size and hash match. A
 * download is started by a message, but its data leaves through repeated calls of
 * pump_outgoing_transfer. Both live in ft.transfer, and cancelling, aborting and closing all go
 * through drop_transfer, which also deletes an unfinished part file.
 */
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include "codec/base64.h"
#include "files/fileops.h"
#include "files/files.h"
#include "files/listing.h"

namespace qrd {
namespace {

// 512 MiB, a ceiling that holds even when the session's own limit is higher.
constexpr std::uint64_t kMaxFileSize = 512ull << 20;
constexpr std::uint64_t kMiB = 1ull << 20;
// 49152 / 3 * 4 = 65536, so a full chunk fills kMaxChunkText exactly; changing one means changing
// the other.
constexpr std::size_t kMaxChunkBytes = 49152;     // decoded bytes of one upload chunk
constexpr std::size_t kMaxChunkText = 65536;      // its base64 text
// A multiple of 3, so a full chunk encodes without padding.
constexpr std::size_t kDownloadChunk = 48000;     // 64,000 base64 characters
constexpr std::uint64_t kAckStep = 262144;        // upload progress granularity
// 247 + 8 = 255 still fits; 248 is the first length that does not.
constexpr std::size_t kLongNameForPart = 248;     // name + ".qrdpart" would pass 255 bytes
constexpr int kFinalNameAttempts = 16;            // new free names tried when one is taken meanwhile
constexpr std::string_view kPartSuffix = ".qrdpart";
constexpr std::string_view kUploadFolder = "Vextora Support";

Json error_message(FileError code, std::string_view text, const std::string& ref) {
  return Json{{"t", "error"}, {"code", file_error_code(code)}, {"message", text}, {"ref", ref}};
}

std::optional<std::string> home_folder() {
  // A relative HOME is ignored, and the user database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h);
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/')
    return std::string(res->pw_dir);
  return std::nullopt;
}

// XDG_DOWNLOAD_DIR of user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::string> xdg_download_dir(const std::string& home) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/')
    config = c;
  else
    config = home + "/.config";
  // If the file cannot be opened, getline fails at once and the caller falls back to its default
  // folder.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    // A prefix test: the key must stand at the very start of the line, so indented and commented
    // lines are skipped. The first match decides, even when its value turns out unusable.
    if (line.rfind(kKey, 0) != 0) continue;
    std::size_t end = line.rfind('"');
    // kKey includes the opening quote. If that is the only quote, rfind finds it at 17, below the
    // key's length of 18, and the value is refused.
    if (end < kKey.size()) return std::nullopt;
    std::string raw = line.substr(kKey.size(), end - kKey.size()), value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash makes the next character literal; one at the very end is kept as it is.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    if (value == "$HOME") return home;
    // Position 5 keeps the slash, so "$HOME/Files" becomes the home folder followed by "/Files".
    if (value.rfind("$HOME/", 0) == 0) return home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
    return std::nullopt;
  }
  return std::nullopt;
}

// Creates the folder and its missing ancestors; an existing folder is fine.
bool make_folders(const std::string& path) {
  // Starts at 1 to skip the leading slash. "/a/b" creates "/a" at position 2 and "/a/b" at
  // position 4, parents first.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // EEXIST is also reported for a plain file, so the end result is checked here. stat follows
  // links, so a link to a folder is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data, so the rest is offered again. On failure errno is left
    // for the caller to translate.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Moves the finished part file to a name that is free, choosing a new one when
// another item takes the chosen name at the last moment. Never replaces.
bool move_to_free_name(const std::string& part, std::string target, const std::string& upload_dir) {
  for (int attempt = 0; attempt < kFinalNameAttempts; ++attempt) {
    int err = rename_noreplace(part, target);
    if (err == 0) return true;
    // Only a taken name is worth another try; any other error would come back.
    if (err != EEXIST) return false;
    std::string folder = folder_of(target);
    std::string name = last_component(target);
    if (name.empty() || to_valid_utf8(name) != name) name = "upload";
    // The new name builds on the last one tried: if "report (1).txt" is taken meanwhile, the next
    // candidate is "report (1) (1).txt".
    target = free_download_name(folder.empty() ? upload_dir : folder, name);
  }
  return false;
}

// Starts an upload. Permission, the busy state, size and name are settled before the disk is
// touched, and ft.transfer is set only at the end, so a refusal leaves the session idle.
std::vector<Json> handle_put(FileTransfer& ft, const Json& m, const std::string& id) {
  if (!ft.permissions.file_transfer)
    return {error_message(FileError::Forbidden, "file transfer is not allowed in this session", id)};
  if (is_busy(ft)) return {error_message(FileError::TransferBusy, "a transfer is running", id)};
  auto size = json_uint(m, "size");
  if (!size || *size > kMaxFileSize) return {error_message(FileError::WriteFailed, "bad size", id)};
  // The product is formed in 64 bits: a limit of 100 gives 104,857,600 bytes.
  if (*size > std::uint64_t{ft.permissions.file_max_mb} * kMiB)
    return {error_message(FileError::Forbidden, "file is larger than the session allows", id)};
  std::string name = json_string(m, "name").value_or("");
  if (!is_valid_upload_name(name)) return {error_message(FileError::WriteFailed, "bad file name", id)};

  std::string folder;
  // A missing or empty path selects the upload folder, which is created when first needed.
  if (auto path = json_string(m, "path"); path && !path->empty()) {
    auto resolved = resolve_viewer_path(*path);
    if (!resolved) return {error_message(resolved.error(), "path refused", id)};
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return {error_message(FileError::NotFound, "not a folder", id)};
    folder = *resolved;
  } else {
    if (!make_folders(ft.upload_dir))
      return {error_message(FileError::WriteFailed, "cannot create the upload folder", id)};
    folder = ft.upload_dir;
  }

  // Only a first choice: the name may be taken while the data arrives, and move_to_free_name then
  // picks another.
  std::string final_path = free_download_name(folder, name);
  std::string part_name = name.size() < kLongNameForPart ? name + std::string(kPartSuffix)
                                                         : "." + id + std::string(kPartSuffix);
  std::string part_path = join_path(folder, part_name);
  // Leftovers are cleared before this upload creates its own part file. A folder that cannot be
  // opened for reading only skips the clean-up.
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    remove_stale_temporaries(dir.get());
  int fd = create_fresh_file(part_path);
  if (fd < 0) return {error_message(write_error_code(errno), "cannot create the file", id)};

  Incoming in;
  in.file = UniqueFd(fd);
  in.id = id;
  in.part_path = std::move(part_path);
  in.final_path = std::move(final_path);
  in.expected = *size;
  ft.transfer.emplace(std::move(in));
  return {Json{{"t", "file.ready"}, {"id", id}}};
}

// Null when idle, when a download is running or when the id differs. The pointer is good only
// until ft.transfer is changed or reset.
Incoming* incoming_with(FileTransfer& ft, const std::string& id) {
  if (!ft.transfer) return nullptr;
  auto* in = std::get_if<Incoming>(&*ft.transfer);
  return in && in->id == id ? in : nullptr;
}

Outgoing* outgoing_with(FileTransfer& ft, const std::string& id) {
  if (!ft.transfer) return nullptr;
  auto* out = std::get_if<Outgoing>(&*ft.transfer);
  return out && out->id == id ? out : nullptr;
}

std::vector<Json> handle_chunk(FileTransfer& ft, const Json& m, const std::string& id) {
  Incoming* in = incoming_with(ft, id);
  // Chunks still under way after an abort find no upload and are dropped without a reply.
  if (!in) return {};
  auto seq = json_uint(m, "seq");
  const Json* text = json_member(m, "data");
  std::string& data = in->chunk;
  // The order matters: the type is tested before get_ref, which would throw on a non-string, and
  // the length before decoding, so an oversized text is never decoded.
  const bool decoded = seq && *seq == in->next_seq && text && text->is_string() &&
                       text->get_ref<const std::string&>().size() <= kMaxChunkText &&
                       base64_decode_into(text->get_ref<const std::string&>(), data);
  if (!decoded || data.empty() || data.size() > kMaxChunkBytes)
    return abort_transfer(ft, id, FileError::BadSequence, std::nullopt);
  // received never exceeds expected, so the subtraction cannot wrap. With 100,000 expected and
  // 98,304 received, 1,696 more bytes fit and 1,697 abort the upload.
  if (data.size() > in->expected - in->received)
    return abort_transfer(ft, id, FileError::TooLarge, std::nullopt);
  if (!write_all(in->file.get(), data))
    return abort_transfer(ft, id, FileError::IoError, write_error_code(errno));
  in->digest.update(data);
  in->received += data.size();
  in->next_seq += 1;
  // Acknowledges when a multiple of 262,144 is passed. With full chunks, five make 245,760 and
  // stay silent, while the sixth makes 294,912 and is acknowledged.
  if (ft.file_ack && in->received / kAckStep > in->last_acked / kAckStep) {
    in->last_acked = in->received;
    return {Json{{"t", "file.ack"}, {"id", id}, {"bytes", in->received}}};
  }
  return {};
}

std::vector<Json> handle_end(FileTransfer& ft, const Json& m, const std::string& id) {
  if (!incoming_with(ft, id)) return {};
  // Taken out of the session first, so a new transfer can start whatever the outcome here.
  Incoming in = std::get<Incoming>(std::move(*ft.transfer));
  ft.transfer.reset();

  auto bytes = json_uint(m, "bytes");
  std::string sha = json_string(m, "sha256").value_or("");
  std::optional<FileError> error;
  // Flushed before the rename, so a write error that shows up late is caught while the file still
  // has its part name.
  if (::fsync(in.file.get()) != 0) error = FileError::IoError;
  // The received count must match both the total in this message and the size announced at the
  // start. Each later test runs only without an earlier error, so the first one is reported.
  if (!error && !(bytes && *bytes == in.received && in.received == in.expected))
    error = FileError::SizeMismatch;
  std::string digest = in.digest.finish_hex();
  if (!error && digest != sha) error = FileError::HashMismatch;

  // Renamed while still held, so that no one takes it for a leftover.
  if (!error && !move_to_free_name(in.part_path, in.final_path, ft.upload_dir))
    error = FileError::IoError;
  in.file.reset();
  if (error) {
    ::unlink(in.part_path.c_str());
    return {Json{{"t", "file.done"}, {"id", id}, {"ok", false}, {"bytes", in.received},
                 {"error", file_error_code(*error)}}};
  }
  return {Json{{"t", "file.done"}, {"id", id}, {"ok", true}, {"bytes", in.received}}};
}

std::vector<Json> handle_get(FileTransfer& ft, const Json& m, const std::string& id) {
  if (!ft.permissions.file_transfer)
    return {error_message(FileError::Forbidden, "file transfer is not allowed in this session", id)};
  if (is_busy(ft)) return {error_message(FileError::TransferBusy, "a transfer is running", id)};
  auto path = json_string(m, "path");
  if (!path || path->empty()) return {error_message(FileError::NotFound, "no path", id)};
  auto resolved = resolve_viewer_path(*path);
  if (!resolved) return {error_message(resolved.error(), "path refused", id)};
  // Only regular files: opening a FIFO or a device could block the session.
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {error_message(FileError::NotFound, "not a file", id)};
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxFileSize || size > std::uint64_t{ft.permissions.file_max_mb} * kMiB)
    return {error_message(FileError::Forbidden, "file is larger than the session allows", id)};
  // The item may be swapped between stat and open. O_NONBLOCK keeps the open from waiting on a
  // FIFO, and fstat then tests what was really opened.
  UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
    return {error_message(FileError::ReadFailed, "cannot open the file", id)};
  // Comes from the resolved path, so a download through a link carries the name of the target.
  std::string name = last_component(*resolved);
  if (name.empty() || to_valid_utf8(name) != name) name = "file";

  Outgoing out;
  out.id = id;
  out.file = std::move(fd);
  out.size = size;
  ft.transfer.emplace(std::move(out));
  return {Json{{"t", "file.ready"}, {"id", id}, {"name", name}, {"size", size}}};
}

void drop_transfer(FileTransfer& ft);

// {"data":…,"id":…,"seq":…,"t":"file.chunk"}, exactly as to_wire writes it:
// neither base64 nor a request id (checked on arrival) holds anything that
// JSON escapes, so both go in as they are and the text is built in one buffer.
std::string chunk_wire(std::string_view id, std::uint64_t seq, std::string_view bytes) {
  constexpr std::string_view kHead = R"({"data":")", kId = R"(","id":")", kSeq = R"(","seq":)",
                             kTail = R"(,"t":"file.chunk"})";
  const std::string number = std::to_string(seq);
  const std::size_t encoded = base64_encoded_size(bytes.size());
  std::string text;
  // put does no bounds check, so each piece written below must be counted in this sum.
  text.resize(kHead.size() + encoded + kId.size() + id.size() + kSeq.size() + number.size() + kTail.size());
  char* p = text.data();
  auto put = [&p](std::string_view part) { p = std::copy(part.begin(), part.end(), p); };
  put(kHead);
  base64_encode_to(bytes, p);
  // The encoder writes at p without moving it, so the position is advanced by hand.
  p += encoded;
  put(kId);
  put(id);
  put(kSeq);
  put(number);
  put(kTail);
  return text;
}

std::vector<Json> handle_cancel(FileTransfer& ft, const std::string& id) {
  if (ft.op && ft.op->id == id) {
    // Only asks the operation to stop. ft.op stays set, and the session busy, until
    // match_op_result sees the result.
    ft.op->cancel->store(true);
    return {};
  }
  if (ft.transfer) {
    const std::string& held = std::visit([](const auto& t) -> const std::string& { return t.id; },
                                         *ft.transfer);
    // held refers into the transfer, so it must not be used after this call.
    if (held == id) drop_transfer(ft);
  }
  return {};
}

void drop_transfer(FileTransfer& ft) {
  if (!ft.transfer) return;
  // Moved out first, so the session is idle before clean-up begins. A download needs no more than
  // the closing of its file when t goes out of scope. Calling this with no transfer does nothing.
  auto t = std::move(*ft.transfer);
  ft.transfer.reset();
  if (auto* in = std::get_if<Incoming>(&t)) {
    in->file.reset();
    ::unlink(in->part_path.c_str());
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A moved-from optional still holds a value, so exchange empties the source. Otherwise the
// source's destructor would treat the transfer and the operation as its own and clean up after
// them.
FileTransfer::FileTransfer(FileTransfer&& o) noexcept
    : transfer(std::exchange(o.transfer, std::nullopt)),
      upload_dir(std::move(o.upload_dir)),
      op(std::exchange(o.op, std::nullopt)),
      permissions(o.permissions),
      results(std::move(o.results)),
      file_ack(o.file_ack) {}

FileTransfer& FileTransfer::operator=(FileTransfer&& o) noexcept {
  if (this != &o) {
    // Ends the old transfer and operation first; overwriting them would leave a part file behind
    // and an operation running uncancelled.
    close_file_transfer(*this);
    transfer = std::exchange(o.transfer, std::nullopt);
    upload_dir = std::move(o.upload_dir);
    op = std::exchange(o.op, std::nullopt);
    permissions = o.permissions;
    results = std::move(o.results);
    file_ack = o.file_ack;
  }
  return *this;
}

FileTransfer::~FileTransfer() { close_file_transfer(*this); }

Result<FileTransfer, FileSetupError> new_file_transfer(FilePermissions permissions, bool file_ack,
                                                       Sender<Json> results) {
  auto home = home_folder();
  if (!home) return make_err(FileSetupError::NoProfileFolder);
  std::string base = xdg_download_dir(*home).value_or(*home + "/Downloads");
  FileTransfer ft;
  // Only the path is worked out here; handle_put creates the folder.
  ft.upload_dir = join_path(base, kUploadFolder);
  ft.permissions = permissions;
  ft.results = std::move(results);
  ft.file_ack = file_ack;
  return ft;
}

bool is_busy(const FileTransfer& ft) { return ft.transfer.has_value() || ft.op.has_value(); }

bool wants_pump(const FileTransfer& ft) {
  if (!ft.transfer) return false;
  const auto* out = std::get_if<Outgoing>(&*ft.transfer);
  // After the end message a download stays in ft.transfer until the viewer's "file.done" or a
  // cancel, so the session can be busy with nothing left to pump.
  return out && !out->finished;
}

std::vector<Json> handle_file_message(FileTransfer& ft, const Json& message) {
  if (!message.is_object()) return {};
  auto type = json_string(message, "t");
  auto id = json_string(message, "id");
  // A malformed message gets no reply. The id check is also what lets handle_put use the id in a
  // file name and chunk_wire write it unescaped.
  if (!type || !id || !is_request_id(*id)) return {};
  const std::string& t = *type;
  if (t == "file.put") return handle_put(ft, message, *id);
  if (t == "file.chunk") return handle_chunk(ft, message, *id);
  if (t == "file.end") return handle_end(ft, message, *id);
  if (t == "file.get") return handle_get(ft, message, *id);
  if (t == "file.done") {
    if (outgoing_with(ft, *id)) drop_transfer(ft);
    return {};
  }
  if (t == "file.cancel") return handle_cancel(ft, *id);
  if (t == "file.list") return {list_folder(ft.permissions, message)};
  if (t == "file.mkdir" || t == "file.rename" || t == "file.delete" || t == "file.move" ||
      t == "file.copy") {
    // Only a refusal is answered here; an operation that was started gives no reply yet.
    auto refusal = start_file_op(ft, message);
    if (refusal) return {std::move(*refusal)};
    return {};
  }
  return {};
}

std::vector<std::string> pump_outgoing_transfer(FileTransfer& ft) {
  if (!wants_pump(ft)) return {};
  auto& out = std::get<Outgoing>(*ft.transfer);
  if (out.sent < out.size) {
    // 100,000 bytes leave as 48,000, 48,000 and 4,000, one chunk per call. Reading stops at the
    // announced size even if the file has grown.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size - out.sent, kDownloadChunk));
    std::string& buf = out.chunk;
    buf.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(out.file.get(), buf.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;  // end of file, or a failure: send what was read
      got += static_cast<std::size_t>(r);
    }
    if (got == 0) {
      // Copied because drop_transfer destroys out.
      std::string id = out.id;
      drop_transfer(ft);
      return {to_wire(error_message(FileError::ReadFailed, "read failed", id)),
              to_wire(Json{{"t", "file.cancel"}, {"id", id}, {"reason", file_error_code(FileError::IoError)}})};
    }
    std::string_view bytes(buf.data(), got);
    out.digest.update(bytes);
    out.sent += got;
    return {chunk_wire(out.id, out.next_seq++, bytes)};
  }
  // An empty file comes here on the first call. The flag makes wants_pump false, so the end
  // message is sent once.
  out.finished = true;
  return {to_wire(
      Json{{"t", "file.end"}, {"id", out.id}, {"bytes", out.sent}, {"sha256", out.digest.finish_hex()}})};
}

// reason goes into the cancel message; code, if given, adds an error message before it. id must
// not refer into ft.transfer, which is destroyed first.
std::vector<Json> abort_transfer(FileTransfer& ft, const std::string& id, FileError reason,
                                 std::optional<FileError> code) {
  drop_transfer(ft);
  std::vector<Json> replies;
  if (code) replies.push_back(error_message(*code, "upload failed", id));
  replies.push_back(Json{{"t", "file.cancel"}, {"id", id}, {"reason", file_error_code(reason)}});
  return replies;
}

// A result with another id changes nothing. A match frees the session for the next operation or
// transfer.
bool match_op_result(FileTransfer& ft, const Json& result) {
  if (!ft.op || !result.is_object()) return false;
  auto id = json_string(result, "id");
  if (!id || *id != ft.op->id) return false;
  ft.op.reset();
  return true;
}

void close_file_transfer(FileTransfer& ft) {
  if (ft.op) {
    // The flag is set while ft.op can still reach it. A result that arrives later finds no
    // operation and is not matched.
    ft.op->cancel->store(true);
    ft.op.reset();
  }
  drop_transfer(ft);
}

}  // namespace qrd
