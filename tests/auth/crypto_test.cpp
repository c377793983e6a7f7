#include "auth/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace velto::auth {
namespace {

TEST(Sha256, FormatsTheDigestAsLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEqual, NeedsSameLengthAndBytes) {
  EXPECT_TRUE(equal_in_constant_time("", ""));
  EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
  EXPECT_FALSE(equal_in_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(RandomAlphanumeric, DrawsFromAllSixtyTwoCharacters) {
  std::set<char> seen;
  std::set<std::string> tokens;
  for (int i = 0; i < 100; ++i) {
    auto token = random_alphanumeric(64).value();
    ASSERT_EQ(token.size(), 64u);
    for (char c : token) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
      seen.insert(c);
    }
    tokens.insert(token);
  }
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_EQ(tokens.size(), 100u);
}

TEST(PasswordHash, MakesAnArgon2idPhcStringWithTheFixedParameters) {
  auto first = hash_password("correct horse").value();
  auto second = hash_password("correct horse").value();
  std::smatch m;
  const std::regex phc(
      R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$([A-Za-z0-9+/]{22})\$[A-Za-z0-9+/]{43})");
  ASSERT_TRUE(std::regex_match(first.digest, m, phc)) << first.digest;
  EXPECT_EQ(m[1].str(), first.salt);
  EXPECT_NE(first.salt, second.salt);
  EXPECT_TRUE(verify_password(first.digest, "correct horse"));
  EXPECT_TRUE(verify_password(second.digest, "correct horse"));
  EXPECT_FALSE(verify_password(first.digest, "correct horse "));
  EXPECT_FALSE(verify_password(first.digest, ""));
}

// A PHC string made here with other parameters, variant and version.
std::string encode(argon2_type type, std::uint32_t version, std::uint32_t t, std::uint32_t m,
                   std::string_view password) {
  const std::string salt = "0123456789abcdef";
  std::string out(256, '\0');
  EXPECT_EQ(argon2_hash(t, m, 1, password.data(), password.size(), salt.data(), salt.size(),
                        nullptr, 24, out.data(), out.size(), type, version),
            ARGON2_OK);
  out.resize(out.find('\0'));
  return out;
}

std::string without_version(std::string phc) {
  auto at = phc.find("v=");
  return phc.erase(at, phc.find('$', at) - at + 1);
}

TEST(PasswordHash, VerifiesWhatTheStringNamesAndReadsAMissingVersionAs19) {
  auto argon2i = encode(Argon2_i, ARGON2_VERSION_13, 3, 4096, "pw");
  auto argon2d = encode(Argon2_d, ARGON2_VERSION_13, 1, 1024, "pw");
  auto v16 = encode(Argon2_id, ARGON2_VERSION_10, 2, 2048, "pw");
  auto v19 = encode(Argon2_id, ARGON2_VERSION_13, 2, 2048, "pw");
  ASSERT_TRUE(argon2i.starts_with("$argon2i$v=19$m=4096,t=3,p=1$"));
  EXPECT_TRUE(verify_password(argon2i, "pw"));
  EXPECT_TRUE(verify_password(argon2d, "pw"));
  EXPECT_TRUE(verify_password(v16, "pw"));
  EXPECT_TRUE(verify_password(v19, "pw"));
  EXPECT_FALSE(verify_password(v19, "PW"));

  EXPECT_TRUE(verify_password(without_version(v19), "pw"));
  EXPECT_FALSE(verify_password(without_version(v16), "pw"));
}

TEST(PasswordHash, UnreadableStringsNeverVerify) {
  auto good = encode(Argon2_id, ARGON2_VERSION_13, 2, 2048, "pw");
  for (std::string phc :
       {std::string(), std::string("pw"), std::string("$argon2x$v=19$m=2048,t=2,p=1$a$b"),
        std::string("$scrypt$ln=1$a$b"), good.substr(0, good.size() - 5), good.substr(1),
        good + "$"}) {
    SCOPED_TRACE(phc);
    EXPECT_FALSE(verify_password(phc, "pw"));
  }
}

}  // namespace
}  // namespace velto::auth
