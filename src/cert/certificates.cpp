#include "cert/certificates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cert/x509.hpp"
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

// The existing server certificate and key belong together.
bool server_pair_matches(const fs::path& cert, const fs::path& key) {
  auto cert_pem = platform::read_file(cert);
  auto key_pem = platform::read_file(key);
  return cert_pem && key_pem && key_matches_certificate(*cert_pem, *key_pem);
}

}  // namespace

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

Result<> generate_local_ca(const fs::path& ca_cert, const fs::path& ca_key) {
  auto pair = make_ca_certificate(std::time(nullptr));
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto staged_cert = platform::stage_file(ca_cert, pair->certificate, public_file_mode);
  if (!staged_cert) return std::unexpected(std::move(staged_cert.error()));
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
                                     const fs::path& server_key, const fs::path& meta_file) {
  auto ca_cert_pem = platform::read_file(ca_cert);
  if (!ca_cert_pem) return std::unexpected(std::move(ca_cert_pem.error()));
  auto ca_key_pem = platform::read_file(ca_key);
  if (!ca_key_pem) return std::unexpected(std::move(ca_key_pem.error()));
  auto pair = make_server_certificate(san_entries(meta.sans), *ca_cert_pem, *ca_key_pem,
                                      std::time(nullptr));
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The metadata goes last: until it is written, a crash only leads to one
  // more new certificate at the next start.
  if (auto r = platform::replace_file(server_cert, pair->certificate, public_file_mode); !r) return r;
  if (auto r = platform::replace_file(server_key, pair->private_key, private_file_mode); !r) return r;
  return platform::replace_file(meta_file, records::write_cert_meta_pretty(meta), public_file_mode);
}

Result<CertificateBundle> prepare_certificates(const network::LocalNetwork& network,
                                               std::uint16_t https_port) {
  auto found = certificate_dir();
  if (!found) return std::unexpected(std::move(found.error()));
  const fs::path& dir = *found;
  if (auto created = create_folder(dir); !created) return std::unexpected(std::move(created.error()));
  records::CertMeta wanted{certificate_san_list(network), https_port};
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
    return fail("CA certificate files are incomplete in " + dir.string());
  }

  bool keep = !ca_created && all_files_exist({server_cert, server_key, meta_file});
  if (keep) {
    auto meta = load_cert_meta(meta_file);
    keep = meta && *meta == wanted && server_pair_matches(server_cert, server_key);
  }
  if (!keep) {
    if (auto made = generate_server_certificate(wanted, ca_cert, ca_key, server_cert, server_key,
                                                meta_file);
        !made)
      return std::unexpected(std::move(made.error()).context("server certificate generation failed"));
  }

  CertificateBundle bundle{dir, {}, {}, {}};
  for (auto [path, text] : {std::pair{&ca_cert, &bundle.ca_pem},
                            std::pair{&server_cert, &bundle.server_cert_pem},
                            std::pair{&server_key, &bundle.server_key_pem}}) {
    auto read = platform::read_file(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    *text = std::move(*read);
  }
  return bundle;
}

}  // namespace velto::cert
