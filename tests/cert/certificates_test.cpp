/*
 * Exercises how a local certificate authority (CA) and the server certificate it signs are
 * created, kept and remade. The folder tests start by preparing files, then alter a file, an input
 * or the clock and call the code again, so what one call leaves on disk is the state the next one
 * judges. Whether something was kept or remade is read from PEM text, inode numbers, the metadata
 * record and captured log lines. Small OpenSSL helpers check what text comparison cannot: which CA
 * signed a certificate and whether it permits server use. Preparation has to come before ageing or
 * damaging files, because those steps read the CA and metadata already there.
 */
#include "cert/certificates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "cert/cert_fixture.hpp"
#include "cert/first_layout.hpp"
#include "cert/x509.hpp"
#include "support/log_capture.hpp"

namespace velto::cert {
namespace {

using testing::CertFolder;
using testing::slurp;
using testing::studio_pc;
using testing::write_first_layout_server_files;
using velto::test::LogCapture;
namespace fs = std::filesystem;

// The five files a complete folder holds. One test compares them as a set with the directory
// listing, another walks them by index next to a parallel list of inodes.
const char* const all_files[] = {ca_cert_file, ca_key_file, server_cert_file, server_key_file,
                                 cert_meta_file};

TEST(SanList, SortedWithoutRepeatsAndWithoutThePlainHostName) {
  EXPECT_EQ(certificate_san_list(studio_pc()),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "192.168.1.20", "::1",
                                      "Studio-PC.local", "localhost", "studio-pc.corp.example"}));

  // The mDNS name and the fully qualified name are equal here and the address is listed twice, so
  // each must collapse to one entry. The bare "pc" is absent from the result.
  network::LocalNetwork pc;
  pc.hostname = "pc";
  pc.mdns_hostname = "pc.local";
  pc.fqdn = "pc.local";
  pc.ipv4_addresses = {{10, 0, 0, 5}, {10, 0, 0, 5}};
  EXPECT_EQ(certificate_san_list(pc),
            (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1", "localhost", "pc.local"}));

  // With no network data at all, the loopback addresses and "localhost" remain, so the list is not
  // empty.
  EXPECT_EQ(certificate_san_list({}), (std::vector<std::string>{"127.0.0.1", "::1", "localhost"}));
}

// The kind is decided by whether the text parses as an address. "1.2.3" has only three parts, so
// it becomes a DNS name, while "::1" becomes sixteen bytes with the last one set to 1.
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
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved_home = home ? home : "";
  // A relative XDG_DATA_HOME is ignored rather than resolved against the working directory, so the
  // folder falls back to the one under HOME.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(certificate_dir(), fs::path("/home/someone/.local/share/Velto/certificates"));
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  auto none = certificate_dir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "local data directory is unavailable");
  // Preparation passes the folder error on unchanged: the full text is the same as from
  // certificate_dir, with no outer message added.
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
  // Listing the directory, instead of probing for known names, also catches a temporary file left
  // behind by the writes.
  for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>(std::begin(all_files), std::end(all_files)));

  EXPECT_EQ(bundle.ca_pem, slurp(file(ca_cert_file)));
  EXPECT_EQ(bundle.server_cert_pem, slurp(file(server_cert_file)));
  EXPECT_EQ(bundle.server_key_pem, slurp(file(server_key_file)));
  EXPECT_TRUE(key_matches_certificate(bundle.server_cert_pem, bundle.server_key_pem));

  auto meta = load_cert_meta(file(cert_meta_file));
  ASSERT_TRUE(meta);
  // The record keeps the inputs the server certificate was made from (names, port and layout). A
  // later start compares against them to decide whether the certificate still fits.
  EXPECT_EQ(*meta, (records::CertMeta{certificate_san_list(studio_pc()), 46393, server_cert_layout}));
}

TEST_F(CertFolder, SecondStartWithTheSameNamesAndPortWritesNothing) {
  CertificateBundle first = prepare();
  // Equal PEM text would not reveal a file replaced by one with the same content. A file renamed
  // into place has a different inode, so the numbers are compared as well.
  std::vector<ino_t> inodes;
  for (const char* name : all_files) inodes.push_back(inode(name));

  CertificateBundle second = prepare();
  EXPECT_EQ(second.ca_pem, first.ca_pem);
  EXPECT_EQ(second.server_cert_pem, first.server_cert_pem);
  EXPECT_EQ(second.server_key_pem, first.server_key_pem);
  for (std::size_t i = 0; i < std::size(all_files); ++i)
    EXPECT_EQ(inode(all_files[i]), inodes[i]) << all_files[i];
}

// Every case must give a new server certificate and key while the CA stays, since phones that
// installed the CA would otherwise have to install it again. Cases vary either the arguments of
// the second call or one file in the folder.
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
  // Used by cases where the files stay intact and only the network or port passed to the second
  // call differs.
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
         // A CA is made here just to obtain a well-formed private key that belongs to some other
         // certificate. The file parses, so only a check of key against certificate can find the
         // mismatch.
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
    // Each case starts from an empty folder, so damage from the previous one cannot cause the
    // renewal being tested.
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
    // Metadata is written whole again, even where it was missing or unreadable, and describes the
    // inputs of the second call.
    EXPECT_EQ(load_cert_meta(file(cert_meta_file)),
              (records::CertMeta{certificate_san_list(c.network), c.port, server_cert_layout}));
  }
}

constexpr std::time_t day = 24 * 60 * 60;
// Lifetime of a server certificate in seconds: 825 days of 86400 seconds, 71280000 in all. Tests
// subtract from it to place the expiry where they want it.
constexpr std::time_t server_lifetime = 825 * day;

bool has_server_auth(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The flag is tested first because OpenSSL reports all usage bits set when a certificate has no
  // extended key usage extension. Without that test, such a certificate would seem to allow server
  // use. PEM that does not parse gives a null cert and so false.
  bool yes = cert && (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
             (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER);
  X509_free(cert);
  return yes;
}

// The server files as a certificate made `age` ago left them.
void write_server_files_aged(const fs::path& dir, std::time_t age) {
  // The names come from the stored metadata, which is left untouched, so names, port and layout
  // still match at the next start and age is the only thing that can trigger renewal.
  auto meta = load_cert_meta(dir / cert_meta_file);
  auto pair = make_server_certificate(san_entries(meta->sans), slurp(dir / ca_cert_file),
                                      slurp(dir / ca_key_file), std::time(nullptr) - age);
  // A fatal assertion in a helper leaves only the helper, not the calling test, and it requires
  // the helper to return void.
  ASSERT_TRUE(pair);
  std::ofstream(dir / server_cert_file) << pair->certificate;
  std::ofstream(dir / server_key_file) << pair->private_key;
}

TEST_F(CertFolder, CertificateOfTheFirstLayoutIsMadeAnewByTheSameCa) {
  prepare();
  // Same names and port as the prepared folder, with no layout given; the file then reads back as
  // layout 1. The layout is thus the only recorded input that differs from what the next start
  // wants.
  records::CertMeta meta{certificate_san_list(studio_pc()), 46393};
  write_first_layout_server_files(dir_, meta);
  const std::string ca = slurp(file(ca_cert_file)), ca_key = slurp(file(ca_key_file));
  const std::string old_cert = slurp(file(server_cert_file));
  ASSERT_FALSE(has_server_auth(old_cert));
  ASSERT_EQ(load_cert_meta(file(cert_meta_file))->layout, 1u);

  // Capture begins after the setup, so the count of one renewal below covers just the start under
  // test.
  LogCapture log;
  CertificateBundle bundle = prepare();
  EXPECT_EQ(slurp(file(ca_cert_file)), ca);
  EXPECT_EQ(slurp(file(ca_key_file)), ca_key);
  EXPECT_EQ(bundle.ca_pem, ca);
  EXPECT_NE(bundle.server_cert_pem, old_cert);
  EXPECT_TRUE(has_server_auth(bundle.server_cert_pem));
  EXPECT_EQ(load_cert_meta(file(cert_meta_file))->layout, server_cert_layout);
  auto renewed = log.with_message("server certificate renewed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].level, log::Level::info);
  EXPECT_EQ(LogCapture::field(renewed[0], "reason"), "older layout");

  // Made once: the next start keeps it.
  ino_t server_inode = inode(server_cert_file);
  EXPECT_EQ(prepare().server_cert_pem, bundle.server_cert_pem);
  EXPECT_EQ(inode(server_cert_file), server_inode);
}

TEST_F(CertFolder, StartRenewsACertificateThatExpiresWithinThirtyDays) {
  struct Case {
    // Seconds of validity remaining when the start runs; negative means already past the end.
    std::time_t left;
    std::optional<std::string> reason;  // none: kept
  };
  const Case cases[] = {
      {31 * day, std::nullopt},
      {30 * day - 60, "expires within 30 days"},
      {10 * day, "expires within 30 days"},
      {-day, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left / day);
    fs::remove_all(dir_);
    prepare();
    // The age is the lifetime minus what should remain: for 10 days left the certificate is made
    // 815 days ago, and for one day past its end 826 days ago.
    write_server_files_aged(dir_, server_lifetime - c.left);
    const std::string ca = slurp(file(ca_cert_file)), aged = slurp(file(server_cert_file));

    LogCapture log;
    // Read before the call, so the new certificate's end can be compared with a full lifetime from
    // here. A minute of slack is allowed.
    std::time_t now = std::time(nullptr);
    CertificateBundle bundle = prepare();
    EXPECT_EQ(bundle.ca_pem, ca);
    EXPECT_EQ(slurp(file(ca_cert_file)), ca);
    auto renewed = log.with_message("server certificate renewed");
    if (!c.reason) {
      EXPECT_EQ(bundle.server_cert_pem, aged);
      EXPECT_TRUE(renewed.empty());
      continue;
    }
    EXPECT_NE(bundle.server_cert_pem, aged);
    EXPECT_TRUE(key_matches_certificate(bundle.server_cert_pem, bundle.server_key_pem));
    EXPECT_GE(certificate_not_after(bundle.server_cert_pem).value(), now + server_lifetime - 60);
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(LogCapture::field(renewed[0], "reason"), c.reason);
  }
}

TEST_F(CertFolder, RunningCheckRenewsOnlyWhatIsDue) {
  CertificateBundle bundle = prepare();
  auto meta = load_cert_meta(file(cert_meta_file)).value();
  const std::string ca = bundle.ca_pem;
  std::time_t not_after = certificate_not_after(bundle.server_cert_pem).value();
  ino_t server_inode = inode(server_cert_file);

  // A day before the margin: nothing happens.
  auto early = renew_server_certificate(dir_, meta, bundle.server_cert_pem,
                                        not_after - renewal_margin_seconds - day);
  // The result has two levels: an error means the renewal failed, while success holding an empty
  // optional means nothing was due.
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_EQ(inode(server_cert_file), server_inode);

  LogCapture log;
  // The margin is inclusive: exactly renewal_margin_seconds before the end is already due. Both
  // rounds pass the first certificate's PEM, and the second still renews although the file on disk
  // is new by then, so the certificate passed in decides, not the file.
  for (std::time_t now : {not_after - renewal_margin_seconds, not_after + day}) {
    auto renewed = renew_server_certificate(dir_, meta, bundle.server_cert_pem, now);
    ASSERT_TRUE(renewed && *renewed);
    EXPECT_NE((*renewed)->cert_pem, bundle.server_cert_pem);
    EXPECT_EQ((*renewed)->cert_pem, slurp(file(server_cert_file)));
    EXPECT_EQ((*renewed)->key_pem, slurp(file(server_key_file)));
    EXPECT_TRUE(key_matches_certificate((*renewed)->cert_pem, (*renewed)->key_pem));
    EXPECT_TRUE(has_server_auth((*renewed)->cert_pem));
    EXPECT_EQ(slurp(file(ca_cert_file)), ca);
    // Renewal on expiry changes the certificate and key but leaves the recorded names, port and
    // layout as they were.
    EXPECT_EQ(load_cert_meta(file(cert_meta_file)), meta);
  }
  EXPECT_EQ(log.with_message("server certificate renewed").size(), 2u);

  // Signing needs the CA key, so a renewal that is due fails without it. The time passed is the
  // certificate's end, which makes sure the call gets past the check for being due.
  fs::remove(file(ca_key_file));
  auto failed = renew_server_certificate(dir_, meta, bundle.server_cert_pem, not_after);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "server certificate generation failed");
}

constexpr std::time_t ca_lifetime = 3650 * day;

bool signed_by(const std::string& cert_pem, const std::string& ca_pem) {
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* ca_bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  // X509_verify checks the signature alone, not dates or names, so it also works for certificates
  // made with a shifted clock. It can return a negative value on error, hence the comparison with
  // 1. The public key is borrowed from the CA certificate and must not be freed separately.
  bool yes = cert && ca && X509_verify(cert, X509_get0_pubkey(ca)) == 1;
  X509_free(cert);
  X509_free(ca);
  BIO_free(cert_bio);
  BIO_free(ca_bio);
  return yes;
}

// The start test and the running-check test both look up log lines by these two texts, so
// rewording a message in the code means changing it here too.
constexpr std::string_view ca_ends_soon = "local CA ends soon; on that day a new one is made, to be installed on every phone";
constexpr std::string_view ca_replaced = "local CA reached its end; a new one replaces it, to be installed on every phone";

// The CA's ten years with the clock moved on: 31 days before its end a
// start keeps it silently; in its last 30 days a start keeps it and warns;
// at its end a start makes a new CA and a server certificate by it, as
// when the CA's files are missing, and the next start keeps both.
TEST_F(CertFolder, AStartMakesTheCaAnewAtItsEndAndWarnsInItsLastThirtyDays) {
  const CertificateBundle first = prepare();
  const std::time_t end = first.ca_not_after;
  ASSERT_EQ(end, certificate_not_after(first.ca_pem).value());
  EXPECT_FALSE(first.ca_replaced_at);
  struct Case {
    std::time_t now;
    bool warned, replaced;
  };
  // The edges are exact: the warning begins at precisely 30 days left and still appears one second
  // before the end, while the end itself replaces the CA without that warning. The replacing case
  // must come last, because the rounds share one folder and the earlier ones expect the first CA.
  for (const Case& c : {Case{end - 31 * day, false, false}, Case{end - 30 * day, true, false},
                        Case{end - 1, true, false}, Case{end, false, true}}) {
    SCOPED_TRACE(c.now - end);
    LogCapture log;
    // The third argument takes the place of the current time, which lets ten years pass without
    // touching the files.
    auto bundle = prepare_certificates(studio_pc(), 46393, c.now);
    ASSERT_TRUE(bundle) << bundle.error().to_string();
    auto warned = log.with_message(ca_ends_soon);
    // Fatal on purpose: the element at index 0 is read below and must exist.
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].level, log::Level::warn);
      EXPECT_EQ(LogCapture::field(warned[0], "valid_until"), utc_date(end));
    }
    auto replaced = log.with_message(ca_replaced);
    if (!c.replaced) {
      EXPECT_TRUE(replaced.empty());
      EXPECT_EQ(bundle->ca_pem, first.ca_pem);
      EXPECT_EQ(bundle->ca_not_after, end);
      EXPECT_FALSE(bundle->ca_replaced_at);
      // Near the CA's end, the 825-day server certificate from the first start is long expired.
      // The one checked here must still come from the unchanged CA.
      EXPECT_TRUE(signed_by(bundle->server_cert_pem, first.ca_pem));
      continue;
    }
    EXPECT_NE(bundle->ca_pem, first.ca_pem);
    EXPECT_EQ(bundle->ca_pem, slurp(file(ca_cert_file)));
    // The replacement time is set in the bundle of the start that made the new CA; the following
    // start, which merely loads it, leaves it empty.
    EXPECT_EQ(bundle->ca_replaced_at, c.now);
    EXPECT_EQ(bundle->ca_not_after, c.now + ca_lifetime);
    EXPECT_TRUE(signed_by(bundle->server_cert_pem, bundle->ca_pem));
    EXPECT_FALSE(signed_by(bundle->server_cert_pem, first.ca_pem));
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].level, log::Level::warn);
    EXPECT_EQ(LogCapture::field(replaced[0], "ended"), utc_date(end));
    EXPECT_EQ(LogCapture::field(replaced[0], "valid_until"), utc_date(c.now + ca_lifetime));

    // One day on, both new certificates are far from their ends, so this start has nothing to
    // renew.
    auto next = prepare_certificates(studio_pc(), 46393, c.now + day);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ca_pem, bundle->ca_pem);
    EXPECT_EQ(next->server_cert_pem, bundle->server_cert_pem);
    EXPECT_FALSE(next->ca_replaced_at);
  }
}

// The daily check while running: nothing before the last 30 days, a warning
// in them, and at the end a new CA and a server certificate by it, written
// as at start; a CA that cannot be written is an error for the retry.
TEST_F(CertFolder, TheRunningCheckMakesTheCaAnewAtItsEndAndOnlyThen) {
  const CertificateBundle first = prepare();
  const auto meta = load_cert_meta(file(cert_meta_file)).value();
  // The running check is handed the CA's text and end date by its caller. The same value serves
  // three calls here, so the outcomes differ only through the time passed.
  const CaStanding standing{first.ca_pem, first.ca_not_after, std::nullopt};
  const std::time_t end = first.ca_not_after;
  LogCapture log;
  for (std::time_t now : {end - 31 * day, end - 10 * day}) {
    auto checked = renew_local_ca(dir_, meta, standing, now);
    ASSERT_TRUE(checked) << checked.error().to_string();
    // Empty in both rounds: the warning at ten days left is only logged and does not show in the
    // result.
    EXPECT_FALSE(*checked);
  }
  EXPECT_EQ(slurp(file(ca_cert_file)), first.ca_pem);
  // One line from two rounds, since the check at 31 days left is silent.
  EXPECT_EQ(log.with_message(ca_ends_soon).size(), 1u);

  auto renewed = renew_local_ca(dir_, meta, standing, end + day);
  ASSERT_TRUE(renewed && *renewed);
  const RenewedCa& made = **renewed;
  EXPECT_NE(made.ca.pem, first.ca_pem);
  EXPECT_EQ(made.ca.pem, slurp(file(ca_cert_file)));
  // The new ten years count from the moment of the check, here a day late, and not from the old
  // CA's end.
  EXPECT_EQ(made.ca.not_after, end + day + ca_lifetime);
  EXPECT_EQ(made.ca.replaced_at, end + day);
  EXPECT_EQ(made.server.cert_pem, slurp(file(server_cert_file)));
  EXPECT_TRUE(key_matches_certificate(made.server.cert_pem, made.server.key_pem));
  EXPECT_TRUE(signed_by(made.server.cert_pem, made.ca.pem));
  // Both certificates were replaced, yet the recorded inputs are the same, so the next start finds
  // metadata that matches.
  EXPECT_EQ(load_cert_meta(file(cert_meta_file)), meta);
  EXPECT_EQ(log.with_message(ca_replaced).size(), 1u);

  fs::remove(file(ca_key_file));
  fs::create_directory(file(ca_key_file));  // no file can replace a folder
  // The time is exactly the new CA's end, so replacement is due and the call reaches the write
  // that must fail.
  auto failed = renew_local_ca(dir_, meta, made.ca, made.ca.not_after);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "CA certificate generation failed");
}

// Half a CA is reported instead of being replaced silently, because a new CA would have to be
// installed on the phones again.
TEST_F(CertFolder, OneMissingCaFileStopsEveryStartUntilTheOtherGoesToo) {
  CertificateBundle first = prepare();
  fs::remove(file(ca_cert_file));
  // Tried twice to show that the failed start does not itself repair or remove anything that would
  // let the next one succeed.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto step = prepare_certificates(studio_pc(), 46393);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().to_string(), "CA certificate files are incomplete in " + dir_.string());
  }
  // With both CA files gone the folder counts as having no CA. The old server files are still
  // present and match names and port, but they were signed by the lost CA and have to be replaced
  // too.
  fs::remove(file(ca_key_file));
  CertificateBundle again = prepare();
  EXPECT_NE(again.ca_pem, first.ca_pem);
  EXPECT_NE(again.server_cert_pem, first.server_cert_pem);  // made by the new CA
}

TEST_F(CertFolder, CaFilesAppearTogetherOrNotAtAll) {
  // The folder itself must exist, so that the certificate's path is writable and the key's path is
  // the one that fails.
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
  // A port other than the recorded one forces a new server certificate, which is when the CA key
  // gets used. The second attempt takes yet another port for the same reason.
  auto step = prepare_certificates(studio_pc(), 1);
  ASSERT_FALSE(step);
  // The chain lists the outer step first and its cause after it; message() returns the outer one
  // alone.
  EXPECT_EQ(step.error().chain(), (std::vector<std::string>{"server certificate generation failed",
                                                            "CA key does not match the CA certificate"}));

  std::ofstream(file(ca_key_file)) << "garbage";
  step = prepare_certificates(studio_pc(), 2);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "server certificate generation failed");
}

TEST_F(CertFolder, NonAsciiDnsNameCannotBeCertified) {
  auto n = studio_pc();
  // DNS names in a certificate are limited to ASCII, so the "ü" makes the step fail as a whole
  // instead of dropping that one name.
  n.mdns_hostname = "Stüdio.local";
  auto step = prepare_certificates(n, 46393);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "server certificate generation failed");
  // The folder started without server files, so finding none shows the failure came before the
  // certificate was written.
  EXPECT_FALSE(fs::exists(file(server_cert_file)));
}

}  // namespace
}  // namespace velto::cert
