// A certificate folder of its own per test, under XDG_DATA_HOME.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cert/certificates.hpp"

namespace velto::cert::testing {

namespace fs = std::filesystem;

inline network::LocalNetwork studio_pc() {
  network::LocalNetwork n;
  n.hostname = "Studio-PC";
  n.mdns_hostname = "Studio-PC.local";
  n.fqdn = "studio-pc.corp.example";
  n.ipv4_addresses = {{192, 168, 1, 20}, {10, 0, 0, 5}};
  return n;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CertFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("velto-cert-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    dir_ = root_ / "data" / "Velto" / "certificates";
  }
  void TearDown() override {
    if (saved_)
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }

  CertificateBundle prepare(const network::LocalNetwork& n = studio_pc(), std::uint16_t port = 46393) {
    auto bundle = prepare_certificates(n, port);
    EXPECT_TRUE(bundle) << (bundle ? "" : bundle.error().to_string());
    return bundle.value_or(CertificateBundle{});
  }

  fs::path file(const char* name) const { return dir_ / name; }

  ino_t inode(const char* name) const {
    struct stat st {};
    stat(file(name).c_str(), &st);
    return st.st_ino;
  }

  mode_t mode(const fs::path& p) const {
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path root_;
  fs::path dir_;
  std::optional<std::string> saved_;
};

}  // namespace velto::cert::testing
