/*
 * Checks reading, staging and replacing files in a temporary folder. Staging writes the content
 * under another name, and commit gives it the wanted one; a staged file dropped before that
 * disappears. The replace tests look at the outcome on disk: content, exact mode, inode and
 * leftover entries. The read tests compare raw bytes with UTF-8 text and look at the error in its
 * three forms: message, joined string and chain.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using velto::testing::permissions_of;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  testing::TempFolder temp_;
  // Built from temp_, so it has to be declared after it: members are initialised in declaration
  // order.
  fs::path dir_ = temp_.root() / "files";
};

TEST_F(Files, StagedFileIsRemovedUnlessCommitted) {
  {
    // Leaves scope without a commit, so its destructor has to remove what was written.
    auto staged = stage_file(dir_ / "a.txt", "one", 0644);
    ASSERT_TRUE(staged);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
  ASSERT_TRUE(replace_file(dir_ / "a.txt", "two", 0640));
  ASSERT_TRUE(replace_file(dir_ / "a.txt", "three", 0640));
  EXPECT_EQ(testing::read_file(dir_ / "a.txt"), "three");
  EXPECT_EQ(permissions_of(dir_ / "a.txt"), 0640u);
  // One entry after two replaces: neither left its staged file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  auto missing = platform::read_file(dir_ / "b.txt");
  ASSERT_FALSE(missing);
  // message() gives the outermost context without the system's cause, which to_string() appends
  // after a colon.
  EXPECT_EQ(missing.error().message(), "failed to read " + (dir_ / "b.txt").string());
}

TEST_F(Files, StagedFilesTakeTheirNamesOnlyWhenCommitted) {
  auto first = stage_file(dir_ / "ca.pem", "certificate", public_file_mode);
  auto second = stage_file(dir_ / "ca.key", "key", private_file_mode);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(fs::exists(dir_ / "ca.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "ca.key"));
  // Committed in the reverse of the staging order, as neither staged file depends on the other.
  ASSERT_TRUE(second->commit());
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(testing::read_file(dir_ / "ca.pem"), "certificate");
  EXPECT_EQ(testing::read_file(dir_ / "ca.key"), "key");
  EXPECT_EQ(testing::other_files(dir_, {"ca.pem", "ca.key"}), std::vector<std::string>{});
}

TEST_F(Files, TheModeIsExactlyTheOneAskedForWhateverTheUmask) {
  // With a zero umask the system masks nothing, so the 0600 below can come only from the code that
  // sets it. The second replace then widens it to 0644, which shows that the old file's mode is
  // not inherited.
  mode_t saved = ::umask(0);
  ASSERT_TRUE(replace_file(dir_ / "settings.json", "{}", private_file_mode));
  EXPECT_EQ(permissions_of(dir_ / "settings.json"), 0600u);
  ASSERT_TRUE(replace_file(dir_ / "settings.json", "{}", public_file_mode));
  EXPECT_EQ(permissions_of(dir_ / "settings.json"), 0644u);
  ::umask(saved);
}

TEST_F(Files, AFailedReplaceLeavesNoTraceAndSaysWhichFile) {
  struct Case {
    const char* name;
    fs::path target;
    const char* cause;
  };
  fs::create_directories(dir_ / "taken" / "inner");  // a folder under the target's name
  // The causes are the system's texts for ENOENT and EISDIR.
  for (const Case& c : {Case{"folder missing", dir_ / "missing" / "a.txt", "No such file or directory"},
                        Case{"name taken by a folder", dir_ / "taken", "Is a directory"}}) {
    SCOPED_TRACE(c.name);
    auto failed = replace_file(c.target, "text", private_file_mode);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "failed to write " + c.target.string() + ": " + c.cause);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
  // The folder that was in the way is the sole entry left, so the failed attempt's staged text is
  // gone too.
  EXPECT_EQ(testing::other_files(dir_, {"taken"}), std::vector<std::string>{});
}

TEST_F(Files, AReplaceBySameBytesLeavesTheFileAloneAndAnyDifferenceRewritesIt) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no file
    mode_t before_mode;
    bool as_link;  // the name is a link to a file with `before`
    bool rewritten;
  };
  // Uses lstat so that a link reports its own inode and not its target's. A missing file gives 0,
  // which makes creating one count as a rewrite.
  auto inode_of = [](const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
  };
  // Each case but the first differs from the wanted file in one respect. The text ending in 2 is 8
  // bytes long like the wanted one, so comparing sizes would miss it; 0644 has the right bytes but
  // is wider than the private 0600.
  for (const Case& c : {Case{"same bytes and mode", "{\"a\": 1}", 0600, false, false},
                        Case{"same size, other bytes", "{\"a\": 2}", 0600, false, true},
                        Case{"shorter", "{}", 0600, false, true},
                        Case{"same bytes, wider mode", "{\"a\": 1}", 0644, false, true},
                        Case{"same bytes behind a link", "{\"a\": 1}", 0600, true, true},
                        Case{"no file", nullptr, 0, false, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "profiles.json";
    // Starts each case from an empty folder, or the link and real.json of one case would still be
    // there in the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.before) {
      const fs::path real = c.as_link ? dir_ / "real.json" : target;
      testing::write_file(real, c.before);
      fs::permissions(real, static_cast<fs::perms>(c.before_mode));
      if (c.as_link) fs::create_symlink(real, target);
    }
    const ino_t before = inode_of(target);
    ASSERT_TRUE(replace_file_unless_same(target, "{\"a\": 1}", private_file_mode));
    // A replacement is written while the old file still exists, so the two cannot share an inode
    // number.
    EXPECT_EQ(inode_of(target) != before, c.rewritten);
    // symlink_status does not follow links, so this fails if the name is still a link after the
    // replace.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(testing::read_file(target), "{\"a\": 1}");
    EXPECT_EQ(permissions_of(target), 0600u);
    if (c.as_link) {
      EXPECT_EQ(testing::read_file(dir_ / "real.json"), c.before);
    }
  }
}

TEST_F(Files, OnlyTheTextReadChecksUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid_utf8;
  };
  // 0x80 may only continue a sequence, and here no lead byte precedes it. C0 AF would decode to
  // 0x2F, a slash, which fits in one byte, so the two-byte form is invalid. The NUL case passes
  // its length, 3, because the string would otherwise end after the first letter.
  for (const Case& c : {Case{"ascii", "plain", true}, Case{"two-byte letters", "Stüdio", true},
                        Case{"empty", "", true}, Case{"a lone continuation byte", "a\x80z", false},
                        Case{"an overlong slash", "\xC0\xAF", false},
                        Case{"NUL inside", std::string("a\0b", 3), true}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "text";
    testing::write_file(path, c.bytes);
    EXPECT_EQ(platform::read_file(path).value(), c.bytes);
    auto text = read_utf8_file(path);
    if (c.valid_utf8) {
      EXPECT_EQ(text.value(), c.bytes);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().chain(), (std::vector<std::string>{"failed to read " + path.string(),
                                                                "stream did not contain valid UTF-8"}));
    }
  }
}

TEST_F(Files, MetadataReadableFollowsLinksAndCountsAnyFailureAsNoFile) {
  testing::write_file(dir_ / "real", "x");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_TRUE(file_metadata_readable(dir_ / "real"));
  EXPECT_TRUE(file_metadata_readable(dir_ / "link"));
  EXPECT_FALSE(file_metadata_readable(dir_ / "dangling"));
  // A path below a regular file fails with ENOTDIR, not ENOENT, and still counts as no file.
  EXPECT_FALSE(file_metadata_readable(dir_ / "real" / "below a file"));
}

}  // namespace
}  // namespace velto::platform
