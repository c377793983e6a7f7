/*
 * Makes, stores and renews a local CA and the server certificate it signs. At start
 * prepare_certificates settles the CA first and the server certificate after it, since a new CA
 * calls for a new certificate; while running, renew_server_certificate and renew_local_ca check
 * what is being served. The files in the folder are the shared state: the generating functions
 * write them, and their callers read them back for the result. The CA's end is judged by ca_end
 * and the server certificate's by renewal_due, both against a `now` passed in.
 */
#include "cert/certificates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "cert/x509.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace velto::cert {
namespace {

namespace fs = std::filesystem;

using platform::private_file_mode;
using platform::public_file_mode;
constexpr mode_t folder_mode = 0700;

Result<> create_folder(const fs::path& dir) {
  if (auto created = platform::create_private_folders(dir); !created) return created;
  // Only this user may list or open the keys, also in a folder made before.
  if (chmod(dir.c_str(), folder_mode) != 0)
    return std::unexpected(Error(std::strerror(errno)).context("failed to create " + dir.string()));
  return {};
}

// The end of the existing server certificate's validity when it and its key
// belong together.
std::optional<std::time_t> usable_server_pair(const fs::path& cert, const fs::path& key) {
  auto cert_pem = platform::read_file(cert);
  auto key_pem = platform::read_file(key);
  // An unreadable file, a key of another certificate and an unreadable date all end alike: the
  // caller makes a new pair.
  if (!cert_pem || !key_pem || !key_matches_certificate(*cert_pem, *key_pem)) return std::nullopt;
  auto not_after = certificate_not_after(*cert_pem);
  if (!not_after) return std::nullopt;
  return *not_after;
}

// Asked only once renewal is due, so what has not expired is within the margin.
std::string_view expiry_reason(std::time_t not_after, std::time_t now) {
  return not_after <= now ? "expired" : "expires within 30 days";
}

void log_renewal(std::string_view reason, const std::string& new_cert_pem) {
  auto not_after = certificate_not_after(new_cert_pem);
  log::info(log::app, "server certificate renewed",
            {{"reason", std::string(reason)}, {"valid_until", not_after ? utc_date(*not_after) : "?"}});
}

void warn_ca_ends_soon(std::time_t not_after) {
  log::warn(log::app, "local CA ends soon; on that day a new one is made, to be installed on every phone",
            {{"valid_until", utc_date(not_after)}});
}

void warn_ca_replaced(std::time_t ended, std::time_t new_end) {
  log::warn(log::app, "local CA reached its end; a new one replaces it, to be installed on every phone",
            {{"ended", utc_date(ended)}, {"valid_until", utc_date(new_end)}});
}

Result<std::string> read_text(const fs::path& path) { return platform::read_file(path); }

}  // namespace

std::string utc_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

CaEnd ca_end(std::time_t not_after, std::time_t now) {
  // Must come first: 0 is also before `now`, and an unreadable CA would otherwise count as ended
  // and be replaced.
  if (not_after == 0) return CaEnd::far;
  if (not_after <= now) return CaEnd::reached;
  // The bound is inclusive: 2,592,000 seconds left, exactly 30 days, is near, and one more is far.
  return not_after - now <= ca_notice_seconds ? CaEnd::near : CaEnd::far;
}

// For an expired certificate the difference is negative and so below the margin.
bool renewal_due(std::time_t not_after, std::time_t now) { return not_after - now <= renewal_margin_seconds; }

Result<fs::path> certificate_dir() {
  auto base = platform::data_home();
  if (!base) return fail("local data directory is unavailable");
  return *base / platform::app_folder_name / "certificates";
}

std::vector<std::string> certificate_san_list(const network::LocalNetwork& network) {
  std::vector<std::string> sans = {"localhost", "127.0.0.1", "::1"};
  if (network.mdns_hostname) sans.push_back(*network.mdns_hostname);
  if (network.fqdn) sans.push_back(*network.fqdn);
  for (const auto& ip : network.ipv4_addresses) sans.push_back(network::format_ipv4(ip));
  std::sort(sans.begin(), sans.end());
  sans.erase(std::unique(sans.begin(), sans.end()), sans.end());
  return sans;
}

// The port does not go into the certificate itself, but a stored value that differs from it still
// leads to a new one.
records::CertMeta server_cert_meta(const network::LocalNetwork& network, std::uint16_t https_port) {
  return {certificate_san_list(network), https_port, server_cert_layout};
}

bool all_files_exist(const std::vector<fs::path>& paths) {
  return std::all_of(paths.begin(), paths.end(),
                     [](const fs::path& p) { return platform::file_metadata_readable(p); });
}

Result<records::CertMeta> load_cert_meta(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto meta = records::read_cert_meta(*text);
  if (!meta) return fail(meta.error().to_string());
  return *meta;
}

Result<> generate_local_ca(const fs::path& ca_cert, const fs::path& ca_key, std::time_t now) {
  auto pair = make_ca_certificate(now);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto staged_cert = platform::stage_file(ca_cert, pair->certificate, public_file_mode);
  if (!staged_cert) return std::unexpected(std::move(staged_cert.error()));
  // Staged before any commit: if this fails, the CA files in place are untouched.
  auto staged_key = platform::stage_file(ca_key, pair->private_key, private_file_mode);
  if (!staged_key) return std::unexpected(std::move(staged_key.error()));
  // Both are complete on disk before either takes its name, so that a crash
  // cannot leave one CA file without the other.
  if (auto done = staged_key->commit(); !done) return done;
  auto done = staged_cert->commit();
  if (!done) unlink(ca_key.c_str());  // rather no CA than half of one
  return done;
}

Result<> generate_server_certificate(const records::CertMeta& meta, const fs::path& ca_cert,
                                     const fs::path& ca_key, const fs::path& server_cert,
                                     const fs::path& server_key, const fs::path& meta_file, std::time_t now) {
  auto ca_cert_pem = platform::read_file(ca_cert);
  if (!ca_cert_pem) return std::unexpected(std::move(ca_cert_pem.error()));
  auto ca_key_pem = platform::read_file(ca_key);
  if (!ca_key_pem) return std::unexpected(std::move(ca_key_pem.error()));
  // The pair is complete in memory before the first file is replaced, so a missing CA file or a
  // failed signing leaves the present certificate in place.
  auto pair = make_server_certificate(san_entries(meta.sans), *ca_cert_pem, *ca_key_pem, now);
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The metadata goes last: until it is written, a crash only leads to one
  // more new certificate at the next start.
  if (auto r = platform::replace_file(server_cert, pair->certificate, public_file_mode); !r) return r;
  // A crash between certificate and key leaves two that do not match; usable_server_pair notices
  // at the next start and a new pair is made.
  if (auto r = platform::replace_file(server_key, pair->private_key, private_file_mode); !r) return r;
  return platform::replace_file(meta_file, records::write_cert_meta_pretty(meta), public_file_mode);
}

Result<CertificateBundle> prepare_certificates(const network::LocalNetwork& network,
                                               std::uint16_t https_port, std::time_t now) {
  auto found = certificate_dir();
  if (!found) return std::unexpected(std::move(found.error()));
  const fs::path& dir = *found;
  if (auto created = create_folder(dir); !created) return std::unexpected(std::move(created.error()));
  const records::CertMeta wanted = server_cert_meta(network, https_port);
  const fs::path ca_cert = dir / ca_cert_file, ca_key = dir / ca_key_file,
                 server_cert = dir / server_cert_file, server_key = dir / server_key_file,
                 meta_file = dir / cert_meta_file;

  bool have_cert = all_files_exist({ca_cert}), have_key = all_files_exist({ca_key});
  bool ca_created = false;
  if (!have_cert && !have_key) {
    if (auto made = generate_local_ca(ca_cert, ca_key); !made)
      return std::unexpected(std::move(made.error()).context("CA certificate generation failed"));
    ca_created = true;
  } else if (have_cert != have_key) {
    // A new CA would have to be installed on every phone, so half of one stops the start instead
    // of being replaced.
    return fail("CA certificate files are incomplete in " + dir.string());
  }

  // A CA at its end is made anew as if its files were missing.
  std::optional<std::time_t> ca_replaced_at;
  // Keeps the old CA's end for the warning below, as its file is overwritten by then.
  std::time_t ended = 0;
  if (!ca_created) {
    auto pem = read_text(ca_cert);
    // With an unreadable end neither branch below applies, and the CA stays as it is.
    auto not_after = pem ? certificate_not_after(*pem) : Result<std::time_t>(fail("unreadable"));
    if (not_after && ca_end(*not_after, now) == CaEnd::reached) {
      if (auto made = generate_local_ca(ca_cert, ca_key, now); !made)
        return std::unexpected(std::move(made.error()).context("CA certificate generation failed"));
      // Makes `keep` false below: the stored server certificate was signed by the CA just
      // replaced.
      ca_created = true;
      ca_replaced_at = now;
      ended = *not_after;
    } else if (not_after && ca_end(*not_after, now) == CaEnd::near) {
      warn_ca_ends_soon(*not_after);
    }
  }

  // Why a certificate that is still for these names and this port is
  // replaced; other changes replace it silently, as a matter of course.
  std::string_view renewal;
  bool keep = !ca_created && all_files_exist({server_cert, server_key, meta_file});
  if (keep) {
    auto meta = load_cert_meta(meta_file);
    auto not_after = usable_server_pair(server_cert, server_key);
    // `meta` is tested before its fields are read, and a true `keep` implies that `not_after`
    // holds the date which renewal_due reads below.
    keep = meta && meta->sans == wanted.sans && meta->https_port == wanted.https_port && not_after;
    // The layout is compared apart from names and port, because this replacement is logged with a
    // reason. A certificate that has both an older layout and little time left is logged for its
    // layout.
    if (keep && meta->layout != wanted.layout) {
      renewal = "older layout";
    } else if (keep && renewal_due(*not_after, now)) {
      renewal = expiry_reason(*not_after, now);
    }
    // With the same names and 10 days left, `keep` was true until here and `renewal` says that it
    // expires within 30 days: the certificate is replaced and the reason logged. After a new LAN
    // address `keep` was false before, `renewal` stays empty and no renewal is logged.
    keep = keep && renewal.empty();
  }
  if (!keep) {
    if (auto made = generate_server_certificate(wanted, ca_cert, ca_key, server_cert, server_key,
                                                meta_file, now);
        !made)
      return std::unexpected(std::move(made.error()).context("server certificate generation failed"));
  }

  // Read from the files whether they were kept or made, so the bundle is what the folder holds.
  CertificateBundle bundle{dir, {}, {}, {}};
  for (auto [path, text] : {std::pair{&ca_cert, &bundle.ca_pem},
                            std::pair{&server_cert, &bundle.server_cert_pem},
                            std::pair{&server_key, &bundle.server_key_pem}}) {
    auto read = platform::read_file(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    *text = std::move(*read);
  }
  if (!renewal.empty()) log_renewal(renewal, bundle.server_cert_pem);
  bundle.ca_not_after = certificate_not_after(bundle.ca_pem).value_or(0);
  bundle.ca_replaced_at = ca_replaced_at;
  if (ca_replaced_at) warn_ca_replaced(ended, bundle.ca_not_after);
  return bundle;
}

Result<std::optional<ServerCertificate>> renew_server_certificate(const fs::path& dir,
                                                                  const records::CertMeta& meta,
                                                                  const std::string& served_cert_pem,
                                                                  std::time_t now) {
  // Judged by the certificate being served, not by the file, which may differ. One whose date
  // cannot be read counts as due. The CA's own end is not looked at here; renew_local_ca does
  // that.
  auto not_after = certificate_not_after(served_cert_pem);
  if (not_after && !renewal_due(*not_after, now)) return std::nullopt;
  const fs::path server_cert = dir / server_cert_file, server_key = dir / server_key_file;
  if (auto made = generate_server_certificate(meta, dir / ca_cert_file, dir / ca_key_file, server_cert,
                                              server_key, dir / cert_meta_file, now);
      !made)
    return std::unexpected(std::move(made.error()).context("server certificate generation failed"));
  ServerCertificate renewed;
  for (auto [path, text] : {std::pair{&server_cert, &renewed.cert_pem}, std::pair{&server_key, &renewed.key_pem}}) {
    auto read = platform::read_file(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    *text = std::move(*read);
  }
  log_renewal(not_after ? expiry_reason(*not_after, now) : "unreadable", renewed.cert_pem);
  return renewed;
}

Result<std::optional<RenewedCa>> renew_local_ca(const fs::path& dir, const records::CertMeta& meta,
                                                const CaStanding& current, std::time_t now) {
  // Each call in the notice period warns again, so the caller's rhythm sets how often the log
  // repeats it.
  switch (ca_end(current.not_after, now)) {
    case CaEnd::far: return std::nullopt;
    case CaEnd::near: warn_ca_ends_soon(current.not_after); return std::nullopt;
    case CaEnd::reached: break;
  }
  const fs::path ca_cert = dir / ca_cert_file, ca_key = dir / ca_key_file, server_cert = dir / server_cert_file,
                 server_key = dir / server_key_file;
  if (auto made = generate_local_ca(ca_cert, ca_key, now); !made)
    return std::unexpected(std::move(made.error()).context("CA certificate generation failed"));
  // After the CA, since this signs with the CA files just written.
  if (auto made = generate_server_certificate(meta, ca_cert, ca_key, server_cert, server_key, dir / cert_meta_file, now);
      !made)
    return std::unexpected(std::move(made.error()).context("server certificate generation failed"));
  // The three texts belong together: the server certificate is signed by this new CA, so a phone
  // that trusts only the former one refuses it until the new CA is installed.
  RenewedCa renewed;
  for (auto [path, text] : {std::pair{&ca_cert, &renewed.ca.pem}, std::pair{&server_cert, &renewed.server.cert_pem},
                            std::pair{&server_key, &renewed.server.key_pem}}) {
    auto read = platform::read_file(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    *text = std::move(*read);
  }
  renewed.ca.not_after = certificate_not_after(renewed.ca.pem).value_or(0);
  renewed.ca.replaced_at = now;
  warn_ca_replaced(current.not_after, renewed.ca.not_after);
  return renewed;
}

}  // namespace velto::cert
