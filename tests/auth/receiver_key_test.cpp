#include "auth/receiver_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>

#include "support/temp_folder.hpp"
#include "support/log_capture.hpp"

namespace velto::auth {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_raw(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string a_key = "q5P0v_Q-3Lw0aYH2kM1c8bV7zR4xE9tN6sJ2dF0gU1A";

TEST(ReceiverKeyForm, AcceptsOnlyThirtyTwoBytesOfUnpaddedBase64url) {
  struct Case {
    std::string text;
    bool key;
  } cases[] = {
      {a_key, true},
      {std::string(43, 'A'), true},
      {std::string(42, 'A') + "E", true},   // last digit 000100: no spare bits
      {std::string(42, 'A') + "B", false},  // spare bits set
      {std::string(42, 'A'), false},
      {std::string(44, 'A'), false},
      {a_key + "\n", false},
      {a_key.substr(0, 42) + "=", false},
      {a_key.substr(0, 20) + "+" + a_key.substr(21), false},  // plain base64
      {a_key.substr(0, 20) + "/" + a_key.substr(21), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_receiver_key(c.text), c.key) << c.text;
}

TEST(ReceiverKeyForm, NewKeysAreWellFormedAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto key = new_receiver_key();
    ASSERT_TRUE(key);
    EXPECT_TRUE(is_receiver_key(*key)) << *key;
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(ReceiverKeyForm, MatchesOnlyTheWholeKey) {
  EXPECT_TRUE(receiver_key_matches(a_key, a_key));
  EXPECT_FALSE(receiver_key_matches(a_key, ""));
  EXPECT_FALSE(receiver_key_matches(a_key, a_key.substr(0, 42)));
  EXPECT_FALSE(receiver_key_matches(a_key, a_key + "A"));
  std::string other = a_key;
  other[10] = other[10] == 'x' ? 'y' : 'x';
  EXPECT_FALSE(receiver_key_matches(a_key, other));
  // An unusable key (say, a state built without one) lets nobody in.
  EXPECT_FALSE(receiver_key_matches("", ""));
  EXPECT_FALSE(receiver_key_matches("short", "short"));
}

TEST(ReceiverKeyFile, IsCreatedPrivateAndKeptAcrossStarts) {
  testing::TempFolder temp;
  auto path = receiver_key_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, temp.root() / "data" / "Velto" / "receiver.key");

  velto::test::LogCapture log;
  auto first = load_or_create_receiver_key(*path);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(is_receiver_key(*first));
  EXPECT_EQ(read_raw(*path), *first);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(log.with_message("receiver key created").size(), 1u);

  log.clear();
  auto second = load_or_create_receiver_key(*path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(log.events().empty());
}

TEST(ReceiverKeyFile, AnUnusableFileIsReplacedAndLogged) {
  const std::string unusable[] = {"", "not a key", a_key + "\n", " " + a_key, std::string(43, '+'),
                                  std::string(4096, 'A'), std::string("\xff\xfe", 2)};
  for (const auto& content : unusable) {
    testing::TempFolder temp;
    auto path = *receiver_key_path();
    write_raw(path, content);
    velto::test::LogCapture log;
    auto key = load_or_create_receiver_key(path);
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_TRUE(is_receiver_key(*key));
    EXPECT_NE(*key, content);
    EXPECT_EQ(read_raw(path), *key);
    EXPECT_EQ(mode_of(path), 0600u);
    auto replaced = log.with_message("receiver key file was unusable; a new key replaces it");
    ASSERT_EQ(replaced.size(), 1u) << content.size();
    EXPECT_EQ(replaced[0].level, log::Level::warn);
    // The unusable content itself is never logged.
    for (const auto& f : replaced[0].fields) EXPECT_EQ(f.value.find("not a key"), std::string::npos);
  }
}

TEST(ReceiverKeyFile, AnExistingKeyFileIsReadAsIs) {
  testing::TempFolder temp;
  auto path = *receiver_key_path();
  write_raw(path, a_key);
  auto key = load_or_create_receiver_key(path);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, a_key);
}

TEST(ReceiverKeyFile, AFolderThatCannotBeMadeFailsWithTheStep) {
  testing::TempFolder temp;
  write_raw(temp.root() / "blocked", "a file where the folder should be");
  auto key = load_or_create_receiver_key(temp.root() / "blocked" / "Velto" / "receiver.key");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "failed to prepare the receiver key");
}

}  // namespace
}  // namespace velto::auth
