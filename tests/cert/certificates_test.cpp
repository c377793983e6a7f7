#include "cert/certificates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cert/cert_fixture.hpp"
#include "cert/x509.hpp"

namespace velto::cert {
namespace {

using testing::CertFolder;
using testing::slurp;
using testing::studio_pc;
namespace fs = std::filesystem;

const char* const all_files[] = {ca_cert_file, ca_key_file, server_cert_file, server_key_file,
                                 cert_meta_file};

TEST(SanList, SortedWithoutRepeatsAndWithoutThePlainHostName) {
  EXPECT_EQ(certificate_san_list(studio_pc()),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "192.168.1.20", "::1",
                                      "Studio-PC.local", "localhost", "studio-pc.corp.example"}));

  network::LocalNetwork pc;
  pc.hostname = "pc";
  pc.mdns_hostname = "pc.local";
  pc.fqdn = "pc.local";
  pc.ipv4_addresses = {{10, 0, 0, 5}, {10, 0, 0, 5}};
  EXPECT_EQ(certificate_san_list(pc),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1", "localhost", "pc.local"}));

  EXPECT_EQ(certificate_san_list({}), (std::vector<std::string>{"127.0.0.1", "::1", "localhost"}));
}

TEST(SanList, AddressesBecomeIpEntriesAndTheRestDnsNames) {
  auto entries = san_entries({"127.0.0.1", "::1", "fe80::1", "localhost", "1.2.3", "pc.local"});
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], (SanEntry{SanEntry::Kind::ip, "", {127, 0, 0, 1}}));
  EXPECT_EQ(entries[1].kind, SanEntry::Kind::ip);
  EXPECT_EQ(entries[1].ip, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(entries[2].kind, SanEntry::Kind::ip);
  EXPECT_EQ(entries[3], (SanEntry{SanEntry::Kind::dns, "localhost", {}}));
  EXPECT_EQ(entries[4], (SanEntry{SanEntry::Kind::dns, "1.2.3", {}}));
  EXPECT_EQ(entries[5], (SanEntry{SanEntry::Kind::dns, "pc.local", {}}));
}

TEST_F(CertFolder, FolderComesFromXdgDataHomeElseHome) {
  EXPECT_EQ(certificate_dir(), dir_);
  const char* home = std::getenv("HOME");
  std::string saved_home = home ? home : "";
  setenv("XDG_DATA_HOME", "relative/path", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(certificate_dir(), fs::path("/home/someone/.local/share/Velto/certificates"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  auto none = certificate_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "local data directory is unavailable");
  auto step = prepare_certificates(studio_pc(), 46393);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().to_string(), "local data directory is unavailable");
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(CertFolder, FirstStartWritesFiveFilesPrivatelyAndNothingElse) {
  CertificateBundle bundle = prepare();
  EXPECT_EQ(bundle.dir, dir_);
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(file(ca_key_file)), 0600u);
  EXPECT_EQ(mode(file(server_key_file)), 0600u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>(std::begin(all_files), std::end(all_files)));

  EXPECT_EQ(bundle.ca_pem, slurp(file(ca_cert_file)));
  EXPECT_EQ(bundle.server_cert_pem, slurp(file(server_cert_file)));
  EXPECT_EQ(bundle.server_key_pem, slurp(file(server_key_file)));
  EXPECT_TRUE(key_matches_certificate(bundle.server_cert_pem, bundle.server_key_pem));

  auto meta = load_cert_meta(file(cert_meta_file));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (records::CertMeta{certificate_san_list(studio_pc()), 46393}));
}

TEST_F(CertFolder, SecondStartWithTheSameNamesAndPortWritesNothing) {
  CertificateBundle first = prepare();
  std::vector<ino_t> inodes;
  for (const char* name : all_files) inodes.push_back(inode(name));

  CertificateBundle second = prepare();
  EXPECT_EQ(second.ca_pem, first.ca_pem);
  EXPECT_EQ(second.server_cert_pem, first.server_cert_pem);
  EXPECT_EQ(second.server_key_pem, first.server_key_pem);
  for (std::size_t i = 0; i < std::size(all_files); ++i)
    EXPECT_EQ(inode(all_files[i]), inodes[i]) << all_files[i];
}

TEST_F(CertFolder, NewServerCertificateWhenItsInputsOrFilesChange) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> change;
    network::LocalNetwork network;
    std::uint16_t port;
  };
  auto other_address = studio_pc();
  other_address.ipv4_addresses.push_back({172, 16, 0, 9});
  auto address_gone = studio_pc();
  address_gone.ipv4_addresses.pop_back();
  auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"another HTTPS port", nothing, studio_pc(), 46394},
      {"a new LAN address", nothing, other_address, 46393},
      {"an address gone", nothing, address_gone, 46393},
      {"metadata is not JSON",
       [](const fs::path& d) { std::ofstream(d / cert_meta_file) << "{not json"; }, studio_pc(), 46393},
      {"metadata lacks its port",
       [](const fs::path& d) { std::ofstream(d / cert_meta_file) << R"({"sans": []})"; }, studio_pc(), 46393},
      {"metadata missing", [](const fs::path& d) { fs::remove(d / cert_meta_file); }, studio_pc(), 46393},
      {"server key missing", [](const fs::path& d) { fs::remove(d / server_key_file); }, studio_pc(), 46393},
      {"server key of another certificate",
       [](const fs::path& d) {
         auto other = make_ca_certificate(std::time(nullptr));
         std::ofstream(d / server_key_file) << other->private_key;
       },
       studio_pc(), 46393},
      {"server certificate garbled",
       [](const fs::path& d) { std::ofstream(d / server_cert_file) << "-----BEGIN CERTIFICATE-----\n"; },
       studio_pc(), 46393},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    CertificateBundle before = prepare();
    c.change(dir_);
    ino_t ca_inode = inode(ca_cert_file);

    CertificateBundle after = prepare(c.network, c.port);
    EXPECT_EQ(after.ca_pem, before.ca_pem);
    EXPECT_EQ(inode(ca_cert_file), ca_inode);
    EXPECT_NE(after.server_cert_pem, before.server_cert_pem);
    EXPECT_NE(after.server_key_pem, before.server_key_pem);
    EXPECT_TRUE(key_matches_certificate(after.server_cert_pem, after.server_key_pem));
    EXPECT_EQ(load_cert_meta(file(cert_meta_file)),
              (records::CertMeta{certificate_san_list(c.network), c.port}));
  }
}

TEST_F(CertFolder, OneMissingCaFileStopsEveryStartUntilTheOtherGoesToo) {
  CertificateBundle first = prepare();
  fs::remove(file(ca_cert_file));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto step = prepare_certificates(studio_pc(), 46393);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().to_string(), "CA certificate files are incomplete in " + dir_.string());
  }
  fs::remove(file(ca_key_file));
  CertificateBundle again = prepare();
  EXPECT_NE(again.ca_pem, first.ca_pem);
  EXPECT_NE(again.server_cert_pem, first.server_cert_pem);  // made by the new CA
}

TEST_F(CertFolder, CaFilesAppearTogetherOrNotAtAll) {
  fs::create_directories(dir_);
  // The key cannot be written (its folder does not exist): the certificate
  // must not be left behind on its own.
  auto made = generate_local_ca(file(ca_cert_file), dir_ / "missing" / ca_key_file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "failed to write " + (dir_ / "missing" / ca_key_file).string());
  EXPECT_FALSE(fs::exists(file(ca_cert_file)));
  EXPECT_TRUE(fs::is_empty(dir_));  // no temporary file stays either
}

TEST_F(CertFolder, UnusableCaFailsTheServerCertificateStep) {
  prepare();
  auto other = make_ca_certificate(std::time(nullptr));
  ASSERT_TRUE(other);
  std::ofstream(file(ca_key_file)) << other->private_key;  // not the CA certificate's key
  auto step = prepare_certificates(studio_pc(), 1);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().chain(), (std::vector<std::string>{"server certificate generation failed",
                                                            "CA key does not match the CA certificate"}));

  std::ofstream(file(ca_key_file)) << "garbage";
  step = prepare_certificates(studio_pc(), 2);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "server certificate generation failed");
}

TEST_F(CertFolder, NonAsciiDnsNameCannotBeCertified) {
  auto n = studio_pc();
  n.mdns_hostname = "Stüdio.local";
  auto step = prepare_certificates(n, 46393);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "server certificate generation failed");
  EXPECT_FALSE(fs::exists(file(server_cert_file)));
}

}  // namespace
}  // namespace velto::cert
