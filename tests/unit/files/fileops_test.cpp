/*
 * Checks making, renaming, deleting, moving and copying against real files under root(). Most
 * tests pass a JSON request straight to fileops_dispatch, compare the whole reply as text, then
 * read the folders back to see that a refusal changed nothing. A few go through send instead,
 * where a worker does the job: the reply is then taken from results_rx_ and given to
 * match_op_result, which ends the busy state. copy_tree, walk_tree and free_space are also called
 * directly where a test needs their counters, callback or bare result.
 */
#include "files/fileops.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "transfer_fixture.h"

namespace qrd {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The keys stand in alphabetical order because the comparison is on the serialised text, so an
// extra or missing key fails too. An empty error means success; a failed reply still carries its
// done count.
std::string result(std::uint64_t done, const std::string& error = "") {
  if (error.empty()) return R"({"done":)" + std::to_string(done) + R"(,"id":"o","ok":true,"t":"file.op.result"})";
  return R"({"done":)" + std::to_string(done) + R"(,"error":")" + error + R"(","id":"o","ok":false,"t":"file.op.result"})";
}

class FileOpsTest : public TransferTest {
 protected:
  // Runs the operation on the calling thread, past the permission and busy checks that send goes
  // through. The id is always "o", the one result() expects.
  std::string run(Json m) {
    m["id"] = "o";
    std::atomic<bool> cancel{false};
    return to_wire(fileops_dispatch(m, cancel));
  }
  static Json req(const std::string& type, std::initializer_list<std::pair<const std::string, Json>> keys) {
    Json m{{"t", type}};
    for (const auto& [k, v] : keys) m[k] = v;
    return m;
  }
  // The name is a Json and not a string so that a case can send a wrong type, such as the number
  // 5.
  Json mkdir(const std::string& path, const Json& name) { return req("file.mkdir", {{"path", path}, {"name", name}}); }
  Json rename(const std::string& path, const std::string& name) { return req("file.rename", {{"path", path}, {"name", name}}); }
  Json del(const std::string& path) { return req("file.delete", {{"path", path}}); }
  Json move(const std::string& type, const std::string& from, const std::string& to, bool overwrite = false) {
    Json m = req(type, {{"from", from}, {"to", to}});
    // The key is left out when false, so those cases also show that a missing "overwrite" means
    // no.
    if (overwrite) m["overwrite"] = true;
    return m;
  }
  // A folder holding `files` empty files.
  void make_tree(const fs::path& d, int files) {
    // Missing parents are made as well, and the folder itself counts as an entry:
    // make_tree("t/sub", 3) adds t, sub and three files.
    fs::create_directories(d);
    for (int i = 0; i < files; ++i) write_file(d / std::to_string(i), "");
  }
};

TEST_F(FileOpsTest, StartRulesAndResultsThroughTheQueue) {
  ft_.permissions.file_manage = false;
  Json m = mkdir(vp(root()), "new");
  m["id"] = "o";
  // The refusal comes back at once as a normal result, with nothing handed to a worker.
  EXPECT_EQ(send_wire(m), std::vector<std::string>{result(0, "FORBIDDEN")});
  ft_.permissions.file_manage = true;

  EXPECT_TRUE(send(m).empty());  // runs on a worker
  EXPECT_TRUE(is_busy(ft_));
  Json second = del(vp("new"));
  second["id"] = "o2";
  // The first operation keeps the slot until its result is matched below, even if the worker has
  // already finished, so this answer does not depend on timing.
  EXPECT_EQ(send(second)[0]["error"], "TRANSFER_BUSY");
  std::optional<Json> got;
  // The deadline turns a worker that never answers into a failed test instead of a hang.
  ASSERT_EQ(results_rx_->recv_blocking_until(got, Clock::now() + std::chrono::seconds(10)), RecvStatus::Item);
  EXPECT_EQ(to_wire(*got), result(1));
  // A result with another id must not free the slot; "o2" was refused and never ran.
  EXPECT_FALSE(match_op_result(ft_, Json{{"id", "o2"}}));
  EXPECT_TRUE(match_op_result(ft_, *got));
  EXPECT_FALSE(is_busy(ft_));
  EXPECT_TRUE(fs::is_directory(root() / "new"));

  // A download waiting for the viewer's "file.done" keeps operations out.
  write_file(root() / "f", "x");
  send(get("g", vp("f")));
  while (wants_pump(ft_)) pump_outgoing_transfer(ft_);
  EXPECT_EQ(send_wire(m), std::vector<std::string>{result(0, "TRANSFER_BUSY")});
}

TEST_F(FileOpsTest, DeeplyNestedIgnoredKeysStayOutOfTheWorker) {
  // The brackets sit under "z", a key mkdir has no use for. Code that walked or copied the value
  // recursively would need a stack frame for each of the 65,000 levels, which a thread's stack may
  // not hold.
  const std::size_t depth = 65000;
  auto m = parse_json(R"({"t":"file.mkdir","id":"o","path":")" + vp(root()) + R"(","name":"n","z":)" +
                      std::string(depth, '[') + std::string(depth, ']') + "}");
  ASSERT_TRUE(m);
  EXPECT_TRUE(send(*m).empty());
  std::optional<Json> got;
  ASSERT_EQ(results_rx_->recv_blocking_until(got, Clock::now() + std::chrono::seconds(10)), RecvStatus::Item);
  EXPECT_EQ(to_wire(*got), result(1));
}

TEST_F(FileOpsTest, CancelledBeforeStartAndAfterClose) {
  // The flag is set before the call, so the operation must look at it before it touches the disk.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(to_wire(fileops_dispatch(Json{{"t", "file.mkdir"}, {"id", "o"}, {"path", vp(root())}, {"name", "n"}}, cancel)),
            result(0, "CANCELLED"));
  EXPECT_FALSE(fs::exists(root() / "n"));

  Json m = mkdir(vp(root()), "late");
  m["id"] = "o";
  send(m);
  close_file_transfer(ft_);  // the op is forgotten: its result matches nothing
  // The worker may be before, in or past its work when the transfer closes, so the test does not
  // look for the folder "late". It relies just on a result still arriving and matching nothing.
  std::optional<Json> got;
  ASSERT_EQ(results_rx_->recv_blocking_until(got, Clock::now() + std::chrono::seconds(10)), RecvStatus::Item);
  EXPECT_FALSE(match_op_result(ft_, *got));
}

TEST_F(FileOpsTest, Mkdir) {
  fs::create_directories(root() / "have");
  write_file(root() / "file", "");
  struct Case { Json msg; std::string expected; };
  // In the last case the path has 3 + 1018 = 1021 bytes; the slash and the five-letter name bring
  // it to 1027. It must be refused for its form, before a lookup could answer FILE_NOT_FOUND.
  const Case cases[] = {
      {mkdir(vp(root()), "new"), result(1)},
      {mkdir(vp(root()), "have"), result(0, "EXISTS")},
      {mkdir(vp(root()), "a/b"), result(0, "FILE_PATH_REFUSED")},
      {mkdir(vp(root()), "x."), result(0, "FILE_PATH_REFUSED")},
      {mkdir(vp(root()), 5), result(0, "FILE_PATH_REFUSED")},
      {mkdir("", "x"), result(0, "FILE_PATH_REFUSED")},
      {mkdir(vp("missing"), "x"), result(0, "FILE_NOT_FOUND")},
      {mkdir(vp("file"), "x"), result(0, "FILE_NOT_FOUND")},
      {mkdir("C:/" + std::string(1018, 'a'), "abcde"), result(0, "FILE_PATH_REFUSED")},  // joined 1027 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.msg), c.expected) << c.msg.dump();
  EXPECT_TRUE(fs::is_directory(root() / "new"));
}

TEST_F(FileOpsTest, RenameNeverReplacesAnotherItem) {
  write_file(root() / "a.txt", "a");
  write_file(root() / "File.txt", "upper");
  write_file(root() / "file.txt", "lower");
  write_file(root() / "Solo.txt", "solo");
  write_file(root() / "b.txt", "b");
  fs::create_hard_link(root() / "b.txt", root() / "B2.txt");
  fs::create_symlink(root() / "a.txt", root() / "ln");
  struct Case { Json msg; std::string expected; };
  // The rows share one tree and run in order. Renaming to the same name succeeds with 0 done, as
  // nothing changed, while a change of case alone is a real rename and counts 1. The test needs a
  // file system that tells File.txt from file.txt.
  const Case cases[] = {
      {rename(vp("a.txt"), "a.txt"), result(0)},
      {rename(vp("Solo.txt"), "solo.txt"), result(1)},        // case only, nothing at the new name
      {rename(vp("File.txt"), "file.txt"), result(0, "EXISTS")},  // two different files
      {rename(vp("a.txt"), "b.txt"), result(0, "EXISTS")},
      {rename(vp("b.txt"), "B2.txt"), result(0, "EXISTS")},   // one file, two names
      {rename(vp("ln"), "a.txt"), result(0, "EXISTS")},       // a link to its own target
      {rename(vp("missing"), "x"), result(0, "FILE_NOT_FOUND")},
      {rename("C:", "x"), result(0, "FILE_PATH_REFUSED")},
      {rename(vp("a.txt"), "bad?"), result(0, "FILE_PATH_REFUSED")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.msg), c.expected) << c.msg.dump();
  // Solo.txt is the one name that differs from the setup; the refused rows left the rest as they
  // were.
  EXPECT_EQ(names_in(root()),
            (std::vector<std::string>{"B2.txt", "File.txt", "a.txt", "b.txt", "file.txt", "ln", "solo.txt"}));
  EXPECT_EQ(read_file(root() / "File.txt"), "upper");
  EXPECT_EQ(read_file(root() / "file.txt"), "lower");
  EXPECT_EQ(read_file(root() / "a.txt"), "a");
}

TEST_F(FileOpsTest, DeleteTreesLinksAndTheEntryLimit) {
  make_tree(root() / "t/sub", 3);
  write_file(root() / "t/top", "");
  fs::create_directories(root() / "keep");
  write_file(root() / "keep/precious", "p");
  // The link leads to a folder outside the tree. Deleting must remove the link as one entry and
  // not go through it, or keep/precious would be lost.
  fs::create_directory_symlink(root() / "keep", root() / "t/ln");
  EXPECT_EQ(run(del(vp("t"))), result(7));  // t, sub, 3 files, top, ln
  EXPECT_FALSE(fs::exists(root() / "t"));
  EXPECT_EQ(read_file(root() / "keep/precious"), "p");

  make_tree(root() / "many", 10000);  // 10,001 entries with the root
  EXPECT_EQ(run(del(vp("many"))), result(0, "TOO_MANY"));
  // The count is taken before the first removal, so a tree over the limit stays whole. With one
  // file gone it has 10,000 entries, root included, and is accepted.
  EXPECT_EQ(names_in(root() / "many").size(), 10000u);
  fs::remove(root() / "many/0");
  EXPECT_EQ(run(del(vp("many"))), result(10000));

  EXPECT_EQ(run(del("C:")), result(0, "FILE_PATH_REFUSED"));
  EXPECT_EQ(run(del("")), result(0, "FILE_PATH_REFUSED"));
  EXPECT_EQ(run(del(vp("missing"))), result(0, "FILE_NOT_FOUND"));
}

// A chain of folders deeper than the open-file limit: a walk that kept one
// handle per level would run out of them.
TEST_F(FileOpsTest, DeepTreesWorkWithFewHandles) {
  constexpr int kFolders = 600;
  // Built and read through folder handles, as a tree deeper than the path
  // limit would have to be.
  auto chain_leaf = [](const fs::path& top, bool create) {
    // Returns the handle of the deepest folder, which the caller must close, or -1 on failure.
    // Each parent is closed once its child is open, so at most two handles are held at a time. The
    // loop starts at 1 because top is the first of the 600 folders.
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 1; i < kFolders && fd >= 0; ++i) {
      if (create) ::mkdirat(fd, "d", 0755);
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    return fd;
  };
  fs::create_directories(root() / "deep");
  fs::create_directories(root() / "dst");
  {
    int leaf = chain_leaf(root() / "deep", true);
    ASSERT_GE(leaf, 0);
    int f = ::openat(leaf, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(f, "bottom", 6), 6);
    ::close(f);
    ::close(leaf);
  }

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // 128 is far below the 600 levels, so a handle per level would fail. The soft limit alone is
  // lowered, which lets it be raised again without privileges.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The destructor puts the limit back even when an ASSERT leaves the test early; otherwise later
  // tests in this process would run with 128 handles.
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{old};

  // 600 folders and the file at the bottom make 601 entries.
  EXPECT_EQ(walk_tree((root() / "deep").string(), true)->entries, std::uint64_t{kFolders + 1});
  EXPECT_EQ(run(move("file.copy", vp("deep"), vp("dst"))), result(kFolders + 1));
  {
    int leaf = chain_leaf(root() / "dst/deep", false);
    ASSERT_GE(leaf, 0);
    struct stat st;
    EXPECT_EQ(::fstatat(leaf, "f", &st, 0), 0);
    EXPECT_EQ(st.st_size, 6);
    ::close(leaf);
  }
  // The order of these steps matters: root() still holds "deep", so the move is refused until the
  // next line deletes it.
  EXPECT_EQ(run(move("file.move", vp("dst/deep"), vp(root()))), result(0, "EXISTS"));
  EXPECT_EQ(run(del(vp("deep"))), result(kFolders + 1));
  // A move counts 1 whatever the tree holds, whereas copying or deleting the same tree counts its
  // 601 entries.
  EXPECT_EQ(run(move("file.move", vp("dst/deep"), vp(root()))), result(1));
  EXPECT_EQ(run(del(vp("deep"))), result(kFolders + 1));
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"dst"});
}

TEST_F(FileOpsTest, MoveRules) {
  make_tree(root() / "a/b", 1);
  // "ab" begins with the letters of "a" without lying inside it. The last case moves a into ab,
  // which a check on the bare text prefix would wrongly refuse as a move into itself.
  fs::create_directories(root() / "ab");
  fs::create_directories(root() / "dst/a");
  write_file(root() / "f.txt", "new");
  write_file(root() / "dst/f.txt", "old");
  struct Case { Json msg; std::string expected; };
  // The two moves that succeed come last, because the refused rows before them need f.txt and a
  // still in place. Moving f.txt into f.txt gives FILE_NOT_FOUND since the target is a file, not a
  // folder.
  const Case cases[] = {
      {move("file.move", vp("a"), vp("a/b")), result(0, "FILE_PATH_REFUSED")},
      {move("file.move", vp("a"), vp("a")), result(0, "FILE_PATH_REFUSED")},
      {move("file.move", vp("a"), vp("dst"), true), result(0, "EXISTS")},  // folder onto folder
      {move("file.move", vp("f.txt"), vp("dst")), result(0, "EXISTS")},
      {move("file.move", vp("f.txt"), vp("f.txt")), result(0, "FILE_NOT_FOUND")},
      {move("file.move", vp("missing"), "C:/"), result(0, "FILE_PATH_REFUSED")},
      {move("file.move", vp("missing"), vp("nowhere")), result(0, "FILE_NOT_FOUND")},
      {move("file.move", vp("f.txt"), vp("dst"), true), result(1)},
      {move("file.move", vp("a"), vp("ab")), result(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.msg), c.expected) << c.msg.dump();
  EXPECT_EQ(read_file(root() / "dst/f.txt"), "new");
  EXPECT_TRUE(fs::exists(root() / "ab/a/b/0"));
}

// An item moved, copied or renamed onto itself under another name (a link
// and its target, two hard links) is refused, so nothing is ever lost.
TEST_F(FileOpsTest, AnItemOntoItselfIsRefused) {
  // For a move or copy, `to` is the folder that receives the item under its old name; for a rename
  // it is the new name. So "b/f" to "a" aims at a/f, the file the link points to.
  struct Case { const char* type; const char* from; const char* to; bool overwrite; std::string expected; };
  const Case cases[] = {
      {"file.move", "b/f", "a", false, result(0, "EXISTS")},  // link onto its target
      {"file.move", "b/f", "a", true, result(0, "EXISTS")},
      {"file.move", "a/f", "b", true, result(0, "EXISTS")},   // target onto its link
      {"file.copy", "a/f", "b", true, result(0, "EXISTS")},
      {"file.copy", "b/f", "a", true, result(0, "FILE_PATH_REFUSED")},  // a link is never copied
      {"file.move", "a/f", "h", true, result(0, "EXISTS")},   // hard links
      {"file.move", "h/f", "a", true, result(0, "EXISTS")},
      {"file.copy", "h/f", "a", false, result(0, "EXISTS")},
      {"file.copy", "a/f", "h", true, result(0, "EXISTS")},
      {"file.rename", "s/l", "f", false, result(0, "EXISTS")},  // link onto its target
      {"file.rename", "s/f", "l", false, result(0, "EXISTS")},
      {"file.rename", "s/f", "g", false, result(0, "EXISTS")},  // hard link
      {"file.move", "dl", "d", true, result(1)},               // a link to a folder, into it
      {"file.copy", "dl", "d", true, result(0, "FILE_PATH_REFUSED")},
  };
  int row = 0;
  for (const auto& c : cases) {
    // Each row gets its own numbered folder, so a case that changes something cannot affect the
    // next.
    const fs::path r = root() / std::to_string(row++);
    SCOPED_TRACE(std::string(c.type) + " " + c.from + " -> " + c.to + (c.overwrite ? " overwrite" : ""));
    for (const char* d : {"a", "b", "h", "s", "d"}) fs::create_directories(r / d);
    write_file(r / "a/f", "data");
    fs::create_symlink(r / "a/f", r / "b/f");
    fs::create_hard_link(r / "a/f", r / "h/f");
    write_file(r / "s/f", "same");
    fs::create_symlink("f", r / "s/l");
    fs::create_hard_link(r / "s/f", r / "s/g");
    write_file(r / "d/x", "inside");
    // The target is a full path, so the link still resolves after the one successful row has moved
    // it into d.
    fs::create_directory_symlink(r / "d", r / "dl");

    Json m = std::string(c.type) == "file.rename"
                 ? rename(vp(r / c.from), c.to)
                 : move(c.type, vp(r / c.from), vp(r / c.to), c.overwrite);
    EXPECT_EQ(run(m), c.expected);
    // Reading goes through links and hard links alike, so lost or emptied data would show under
    // each name.
    for (const char* f : {"a/f", "b/f", "h/f"}) EXPECT_EQ(read_file(r / f), "data") << f;
    for (const char* f : {"s/f", "s/l", "s/g"}) EXPECT_EQ(read_file(r / f), "same") << f;
    EXPECT_TRUE(fs::is_symlink(r / "b/f"));
    EXPECT_TRUE(fs::is_symlink(r / "s/l"));
    EXPECT_EQ(read_file(r / "d/x"), "inside");
    EXPECT_TRUE(fs::is_symlink(r / "dl") || fs::is_symlink(r / "d/dl"));
  }
}

TEST_F(FileOpsTest, MoveToAnotherFileSystemFailsAndKeepsTheSource) {
  SmallFs other(root() / "other", 1 << 20);
  if (!other.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  write_file(root() / "f.txt", "data");
  // A rename cannot cross file systems, and the operation does not fall back to copying and
  // deleting.
  EXPECT_EQ(run(move("file.move", vp("f.txt"), vp("other"))), result(0, "IO_ERROR"));
  EXPECT_EQ(read_file(root() / "f.txt"), "data");
}

TEST_F(FileOpsTest, CopyTreesWithContentAndPermissionBits) {
  fs::create_directories(root() / "src/inner");
  write_file(root() / "src/run.sh", "#!/bin/sh\n");
  ::chmod((root() / "src/run.sh").c_str(), 0750);
  // The size takes the copy through several full blocks and a last one of 17 bytes.
  std::string big = pattern(3 * kCopyBlock + 17);
  write_file(root() / "src/inner/big", big);
  fs::create_directories(root() / "dst");
  EXPECT_EQ(run(move("file.copy", vp("src"), vp("dst"))), result(4));  // 2 folders, 2 files
  EXPECT_EQ(read_file(root() / "dst/src/inner/big"), big);
  // 0750 differs from the usual modes of new files, so finding it shows that the bits came from
  // the source.
  EXPECT_EQ(fs::status(root() / "dst/src/run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(names_in(root() / "dst/src"), (std::vector<std::string>{"inner", "run.sh"}));

  // Overwrite lets a file replace a file, never a folder.
  write_file(root() / "one.txt", "fresh");
  write_file(root() / "dst/one.txt", "stale");
  EXPECT_EQ(run(move("file.copy", vp("one.txt"), vp("dst"))), result(0, "EXISTS"));
  EXPECT_EQ(read_file(root() / "dst/one.txt"), "stale");
  EXPECT_EQ(run(move("file.copy", vp("one.txt"), vp("dst"), true)), result(1));
  EXPECT_EQ(read_file(root() / "dst/one.txt"), "fresh");
  EXPECT_EQ(run(move("file.copy", vp("src"), vp("dst"), true)), result(0, "EXISTS"));
  EXPECT_EQ(run(move("file.copy", vp("src"), vp("src/inner"))), result(0, "FILE_PATH_REFUSED"));
  EXPECT_EQ(names_in(root() / "dst"), (std::vector<std::string>{"one.txt", "src"}));
}

TEST_F(FileOpsTest, CopyRefusesLinksAndLargeTreesBeforeTouchingAnything) {
  make_tree(root() / "withlink", 2);
  fs::create_symlink(root() / "withlink/0", root() / "withlink/zz");
  make_tree(root() / "many", 10000);
  fs::create_directories(root() / "dst");
  EXPECT_EQ(run(move("file.copy", vp("withlink"), vp("dst"))), result(0, "FILE_PATH_REFUSED"));
  EXPECT_EQ(run(move("file.copy", vp("many"), vp("dst"))), result(0, "TOO_MANY"));
  // Both refusals come before the copy starts: not even the top folder was created.
  EXPECT_EQ(names_in(root() / "dst"), std::vector<std::string>{});
  auto walked = walk_tree((root() / "many").string(), true);
  ASSERT_TRUE(walked);
  // Past the limit walk_tree still succeeds and gives the count.
  EXPECT_EQ(walked->entries, 10001u);
  fs::remove(root() / "many/0");
  EXPECT_EQ(walk_tree((root() / "many").string(), true)->entries, 10000u);
}

TEST_F(FileOpsTest, CancelledCopyLeavesNoTemporaryFile) {
  fs::create_directories(root() / "src");
  write_file(root() / "src/a", "small");
  write_file(root() / "src/b", pattern(3 * kCopyBlock));
  fs::create_directories(root() / "dst");
  std::atomic<bool> cancel{false};
  std::uint64_t done = 0;
  int blocks = 0;
  // File a is too small for more than one block, so the second call of the callback falls within b
  // and sets the flag while b is half written.
  auto r = copy_tree((root() / "src").string(), (root() / "dst").string(), "src", "op1", cancel, done, false,
                     [&] { if (++blocks == 2) cancel = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FileError::Cancelled);
  EXPECT_EQ(done, 2u);  // the folder and file a
  // Cancelling does not undo finished work: a stays, and b leaves neither a partial file nor a
  // temporary.
  EXPECT_EQ(names_in(root() / "dst/src"), std::vector<std::string>{"a"});
}

// A copy into a folder removes the temporaries a program that ended in the
// middle left there, and nothing else.
TEST_F(FileOpsTest, CopyRemovesStaleTemporariesAndNothingElse) {
  const fs::path d = root() / "dst";
  fs::create_directories(d);
  write_file(root() / "f.txt", "copy me");
  struct Entry { const char* name; bool stays; };
  const Entry entries[] = {
      {".dead.qrdpart", false},   // ours, old and held by no one
      {".live.qrdpart", true},    // held by a running writer
      {".twice.qrdpart", true},   // a second name elsewhere: not a temporary of ours
      {"notes.qrdpart", true},    // not the form of our temporaries
      {".sp ace.qrdpart", true},
      {".young.qrdpart", true},   // its writer may not have locked it yet
      {".ln.qrdpart", true},      // a link, whatever it points to
  };
  for (const auto& e : entries) {
    if (std::string(e.name) == ".ln.qrdpart") fs::create_symlink("f.txt", d / e.name);
    else write_file(d / e.name, "x");
    // .young.qrdpart has the same form as .dead.qrdpart, so its age alone must save it.
    if (std::string(e.name) != ".young.qrdpart") age(d / e.name);
  }
  fs::create_hard_link(d / ".twice.qrdpart", root() / "other-name");
  // The handle has to stay open until the copy has run, since holding it is what marks the file as
  // in use. The file is aged again afterwards so that its youth cannot be what protects it.
  UniqueFd live(create_fresh_file((d / ".live.qrdpart").string()));
  age(d / ".live.qrdpart");

  EXPECT_EQ(run(move("file.copy", vp("f.txt"), vp("dst"))), result(1));
  // symlink_status looks at the link itself; following it would test f.txt instead.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(d / e.name)), e.stays) << e.name;
  EXPECT_EQ(read_file(d / "f.txt"), "copy me");
}

TEST_F(FileOpsTest, CopyLargerThanTheFreeSpace) {
  SmallFs small(root() / "small", 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::create_directories(root() / "src");
  write_file(root() / "src/big", pattern(2 << 20));
  // 2 MiB cannot fit into 1 MiB, and the request is refused before the folder src is made there.
  EXPECT_EQ(run(move("file.copy", vp("src"), vp("small"))), result(0, "FILE_NO_SPACE"));
  EXPECT_EQ(names_in(root() / "small"), std::vector<std::string>{});
  // When the space check passes but the disk fills up, the temporary file still goes.
  std::uint64_t done = 0;
  std::atomic<bool> cancel{false};
  // Calling copy_tree directly passes by that check, so the space runs out in the middle of
  // writing.
  auto r = copy_tree((root() / "src/big").string(), (root() / "small").string(), "big", "op2", cancel, done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FileError::NoSpace);
  EXPECT_EQ(names_in(root() / "small"), std::vector<std::string>{});
}

TEST_F(FileOpsTest, FreeSpaceOfAFolder) {
  SmallFs small(root() / "small", 1 << 20);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // A fresh, empty file system has its whole size free. A missing folder gives no value rather
  // than 0, which would read as a full disk.
  EXPECT_EQ(free_space((root() / "small").string()), std::optional<std::uint64_t>(1 << 20));
  EXPECT_EQ(free_space((root() / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace qrd
