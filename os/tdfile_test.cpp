/*
 * Checks the to-do attachment functions against real files and links under an isolated home
 * folder, with a fake launcher and a fake zenity in place of the desktop. The gate's own table
 * comes first; the later tests confirm that reading, opening, revealing and picking refuse what it
 * refuses. HOME selects the home folder, so SetUp sets it before a test body runs, and changing
 * HOME or DISPLAY inside a body affects the calls after it.
 */
#include "os/tdfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/base64.h"
#include "platform/testing/fakes.h"
#include "platform/file_chooser.h"
#include "tests/support/env.h"
#include "tests/support/fake_tool.h"
#include "tests/support/files.h"

namespace os {
namespace {

namespace fs = std::filesystem;
using platform::FakeLauncher;
using platform::Wait;

class TdFileTest : public testsupport::IsolatedTest {
 protected:
  void SetUp() override { ::setenv("HOME", home.c_str(), 1); }

  fs::path put(const fs::path& path, std::string_view bytes = "x") {
    fs::create_directories(path.parent_path());
    testsupport::spill(path, bytes);
    return path;
  }
  // A file of `size` bytes that takes no disk space.
  fs::path sparse(const fs::path& path, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is put there first; the added length
    // reads back as zero bytes.
    put(path, "");
    fs::resize_file(path, size);
    return path;
  }

  // Canonical, because the expected answers are built from it and compared as text with canonical
  // paths; a link anywhere above the home would make them differ.
  const fs::path home = fs::canonical(env.home());
};

TEST_F(TdFileTest, TheGate) {
  const fs::path doc = put(home / "Documents/plan.txt");
  fs::create_symlink(doc, env.root() / "outside-link.txt");
  put(env.root() / "secret.txt");
  fs::create_symlink(env.root() / "secret.txt", home / "Documents/leak.txt");
  struct Case {
    fs::path path;
    std::string answer;  // the canonical path or the refusal
  };
  // The put calls create their files while the table is built; missing.txt is never created.
  // Library/keychains is accepted beside a refused Library/Keychains, which takes a file system
  // that tells case apart.
  const std::vector<Case> cases = {
      {doc, doc.string()},
      {env.root() / "outside-link.txt", doc.string()},  // the canonical path is what counts
      {home / "Documents/../Documents/./plan.txt", doc.string()},
      {home / "Documents/leak.txt", kOutsideHome},
      {env.root() / "secret.txt", kOutsideHome},
      {put(home / ".config/app/file.txt"), kHiddenFolder},
      {put(home / ".profile"), kHiddenFolder},
      {put(home / "Documents/.draft.txt"), kHiddenFolder},
      {put(home / "Library/Keychains/login.db"), kNotAllowed},
      {put(home / "Library/keychains/notes.txt"), (home / "Library/keychains/notes.txt").string()},
      {home / "Documents", kNotAFile},
      {home, kNotAFile},
      {home / "Documents/missing.txt", kNotFound},
  };
  for (const auto& c : cases) {
    auto canon = allowed(c.path.string());
    EXPECT_EQ(canon ? canon->string() : canon.error(), c.answer) << c.path;
  }

  // A home that does not resolve: the system's text.
  ::setenv("HOME", (env.root() / "no-home").c_str(), 1);
  // doc still exists and resolves, so this failure comes from the home folder; its text differs
  // from kNotFound, which speaks of the path asked for.
  auto failed = allowed(doc.string());
  EXPECT_EQ(failed ? "allowed" : failed.error(), "No such file or directory (os error 2)");
}

TEST(MimeFor, Extensions) {
  // The pairs cover upper case, several dots (archive.tar.gz is judged by gz alone), a leading
  // dot, an empty extension, no dot, and a byte that is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photo.JPG", "image/jpeg"},       {"a.jpeg", "image/jpeg"},   {"doc.pdf", "application/pdf"},
      {"clip.MOV", "video/quicktime"},  {"x.m4v", "video/mp4"},     {"notes.md", "text/plain"},
      {"archive.tar.gz", "application/octet-stream"},               {".bashrc", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},                    {"noext", "application/octet-stream"},
      {"v.svg", "image/svg+xml"},        {"bad.\xff", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(mime_for(name), mime) << name;
}

TEST_F(TdFileTest, ReadDescribesAndReadsWithinTheTypesLimit) {
  const fs::path small = put(home / "Documents/Photo.JPG", "jpeg bytes");
  auto described = td_read_file(small.string(), false);
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(core::dump_compact(to_json(*described)),
            R"({"name":"Photo.JPG","path":")" + small.string() + R"(","size":10,"mime":"image/jpeg","b64":null})");
  auto read = td_read_file(small.string(), true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->b64, core::base64_encode("jpeg bytes"));

  // Three bytes are far below either limit, yet an unknown type yields no contents even when they
  // are asked for.
  auto unknown = td_read_file(put(home / "Documents/data.bin", "raw").string(), true);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->b64, std::nullopt);

  // 61 MiB: over the limit of a PDF, within that of a video.
  const std::uintmax_t size = 61 * 1024 * 1024;
  // 61 MiB is 63963136 bytes, above kReadLimit's 62914560 and below kVideoReadLimit's 262144000.
  // Passing a limit is not an error: the description succeeds and b64 stays empty.
  auto pdf = td_read_file(sparse(home / "Documents/big.pdf", size).string(), true);
  ASSERT_TRUE(pdf) << pdf.error();
  EXPECT_EQ(pdf->size, size);
  EXPECT_EQ(pdf->b64, std::nullopt);
  auto video = td_read_file(sparse(home / "Documents/big.mp4", size).string(), true);
  ASSERT_TRUE(video) << video.error();
  ASSERT_TRUE(video->b64);
  // Base64 turns each started group of 3 bytes into 4 characters: 63963138 / 3 * 4 = 85284184.
  EXPECT_EQ(video->b64->size(), (size + 2) / 3 * 4);
  auto huge = td_read_file(sparse(home / "Documents/huge.webm", kVideoReadLimit + 1).string(), true);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->b64, std::nullopt);

  // The file was never created, so resolving it fails before the hidden folder is looked at.
  auto refused = td_read_file((home / ".ssh/id").string(), true);
  EXPECT_EQ(refused ? "read" : refused.error(), kNotFound);
}

TEST_F(TdFileTest, OpenAndRevealHandOverTheCanonicalPathAndWait) {
  const fs::path doc = put(home / "Documents/plan.txt");
  fs::create_symlink(doc, env.root() / "link.txt");
  FakeLauncher launcher;
  EXPECT_TRUE(td_open_file(launcher, (env.root() / "link.txt").string(), true));
  EXPECT_TRUE(td_open_file(launcher, doc.string(), false));
  EXPECT_TRUE(td_reveal_file(launcher, doc.string()));
  EXPECT_FALSE(td_open_file(launcher, (home / ".hidden").string(), false));
  EXPECT_FALSE(td_reveal_file(launcher, "/etc/hostname"));
  // Three entries for five calls: the two refused paths never reached the launcher. The first
  // entry holds the link's target, and preview makes no difference to the call.
  EXPECT_EQ(launcher.calls(), (std::vector<FakeLauncher::Call>{{"open", doc.string(), Wait::finished},
                                                               {"open", doc.string(), Wait::finished},
                                                               {"reveal", doc.string(), Wait::finished}}));
  launcher.fail_with("exit status 4");
  EXPECT_FALSE(td_open_file(launcher, doc.string(), false));
  EXPECT_FALSE(td_reveal_file(launcher, doc.string()));
}

TEST_F(TdFileTest, PickThroughTheChooser) {
  testsupport::FakeTool zenity(env.bin(), "zenity");
  auto chooser = platform::default_file_chooser({.tool = zenity.path().string()});
  const fs::path doc = put(home / "Documents/plan.txt");
  ::setenv("DISPLAY", ":0", 1);

  zenity.prints("  " + doc.string() + "\n");
  EXPECT_EQ(td_pick_file(*chooser), doc.string());
  ASSERT_EQ(zenity.calls().size(), 1u);
  EXPECT_EQ(zenity.calls()[0].argv,
            (std::vector<std::string>{"--file-selection", "--title=Choose the file to attach to this to-do"}));

  zenity.prints(put(home / ".secret/key.txt").string() + "\n");
  EXPECT_EQ(td_pick_file(*chooser), std::nullopt);  // a hidden folder
  zenity.prints("\n");
  EXPECT_EQ(td_pick_file(*chooser), std::nullopt);
  zenity.prints(doc.string()).exits(1);  // cancelled
  EXPECT_EQ(td_pick_file(*chooser), std::nullopt);

  ::unsetenv("DISPLAY");
  // Exit status 0 again, so the missing display is what stops the pick, and the count stays at the
  // four earlier runs.
  zenity.exits(0);
  EXPECT_EQ(td_pick_file(*chooser), std::nullopt);
  EXPECT_EQ(zenity.calls().size(), 4u) << "no display: no dialog";
  ::setenv("DISPLAY", ":0", 1);
  EXPECT_EQ(td_pick_file(*platform::default_file_chooser({.tool = (env.root() / "no-zenity").string()})),
            std::nullopt);
}

}  // namespace
}  // namespace os
