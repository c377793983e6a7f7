// QR codes of the page's addresses as inline images, and a small per-thread
// memo of them: every signed-in page shows the same two addresses, and
// encoding them was a third of a render's time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velto::dashboard {

// The text as a QR code in an inline image address
// ("data:image/svg+xml;base64,..."); fails when the text does not fit.
Result<std::string> qr_data_url(std::string_view text);

// qr_data_url's answers for the texts asked for most recently, keyed by the
// exact text. One thread's own: it takes no lock and is not to be shared.
class QrMemo {
 public:
  using Image = std::shared_ptr<const Result<std::string>>;

  // Holds at most `capacity` texts (at least one).
  explicit QrMemo(std::size_t capacity = 8);

  // qr_data_url(text); encoded on a miss, which replaces the entry asked
  // for least recently when the memo is full. The image stays valid for as
  // long as the caller holds it, whatever the memo drops meanwhile.
  Image get(std::string_view text);

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::string text;
    Image image;
    std::uint64_t last_use = 0;
  };
  std::size_t capacity_;
  std::uint64_t uses_ = 0;
  std::vector<Entry> entries_;
};

// qr_data_url(text) through the calling thread's memo.
QrMemo::Image memoised_qr_data_url(std::string_view text);

}  // namespace velto::dashboard
