/*
 * Renders text as an SVG, puts it as base64 behind a data URL prefix, and keeps shared results in
 * a small list stamped by a use counter.
 */
#include "dashboard/qr_image.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "pages/qr_svg.hpp"

namespace velto::dashboard {

Result<std::string> qr_data_url(std::string_view text) {
  auto svg = pages::render_qr_svg(text);
  if (!svg) return std::unexpected(std::move(svg.error()));
  constexpr std::string_view prefix = "data:image/svg+xml;base64,";
  std::string out(prefix);
  // Base64 takes four characters per started three bytes, and EVP_EncodeBlock adds a NUL: 10 bytes
  // need 16 + 1.
  out.resize(prefix.size() + 4 * ((svg->size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix.size()),
                                      reinterpret_cast<const unsigned char*>(svg->data()),
                                      static_cast<int>(svg->size()));
  // Drops that NUL, which the returned count leaves out.
  out.resize(prefix.size() + static_cast<std::size_t>(written));
  return out;
}

QrMemo::QrMemo(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  entries_.reserve(capacity_);
}

QrMemo::Image QrMemo::get(std::string_view text) {
  const std::uint64_t now = ++uses_;
  for (Entry& e : entries_) {
    if (e.text == text) {
      e.last_use = now;
      return e.image;
    }
  }
  // A failure is stored like an image, so asking again does not repeat the work.
  auto image = std::make_shared<const Result<std::string>>(qr_data_url(text));
  if (entries_.size() < capacity_) {
    entries_.push_back({std::string(text), image, now});
  } else {
    // Each call has its own stamp: with 5, 3 and 9, the entry at 3 is overwritten.
    Entry& oldest = *std::ranges::min_element(entries_, {}, &Entry::last_use);
    oldest = {std::string(text), image, now};
  }
  return image;
}

QrMemo::Image memoised_qr_data_url(std::string_view text) {
  // Per worker thread: the render road takes no lock. A few entries cover
  // both languages' phone address and the certificate address.
  thread_local QrMemo memo;
  return memo.get(text);
}

}  // namespace velto::dashboard
