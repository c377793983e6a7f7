// The per-thread memo of QR images: an answer from it is always the image of
// exactly the text asked for, and it never holds more than its bound.
#include "dashboard/qr_image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velto::dashboard {
namespace {

const std::string& image_of(const QrMemo::Image& image) {
  EXPECT_TRUE(image && *image);
  static const std::string none;
  return image && *image ? **image : none;
}

TEST(QrMemo, TheSameTextGivesTheSameImageAsEncodingItAnew) {
  QrMemo memo;
  const std::string text = "https://deskpc.local:46393/default?lang=en";
  const auto first = memo.get(text);
  const auto again = memo.get(std::string(text));  // equal text, other storage
  EXPECT_EQ(again, first);                         // not encoded twice
  EXPECT_EQ(image_of(first), *qr_data_url(text));
  EXPECT_EQ(memo.size(), 1u);

  // A text that fits no symbol is an error from the memo too, every time.
  const std::string too_long(8000, 'x');
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(*memo.get(too_long));
}

TEST(QrMemo, TextsThatDifferAnywhereNeverShareAnImage) {
  const std::string long_prefix = "https://" + std::string(600, 'a');
  const std::vector<std::string> texts = {
      "http://deskpc.local:46392/cert",
      "http://deskpc.local:46392/cert/",  // one more character
      "http://deskpc.local:46392/cer",    // one fewer
      "https://deskpc.local:46393/default?lang=en",
      "https://deskpc.local:46393/default?lang=ja",  // only the last two differ
      long_prefix + "/x",
      long_prefix + "/y",  // equal for 610 characters
      std::string("a\0b", 3),
      std::string("a\0c", 3),  // differ after a NUL
  };
  QrMemo memo(texts.size());
  for (int round = 0; round < 2; ++round) {  // misses, then hits
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      EXPECT_EQ(image_of(memo.get(text)), *qr_data_url(text));
    }
  }
  EXPECT_EQ(memo.size(), texts.size());
}

TEST(QrMemo, HoldsAtMostItsBoundAndDropsTheTextAskedForLeastRecently) {
  QrMemo memo(3);
  auto text = [](int i) { return "http://10.0.0." + std::to_string(i) + ":46392/cert"; };
  const auto kept = memo.get(text(0));
  for (int i = 1; i < 20; ++i) {
    memo.get(text(0));  // asked for every time: never the one dropped
    EXPECT_EQ(image_of(memo.get(text(i))), *qr_data_url(text(i)));
    EXPECT_LE(memo.size(), 3u);
  }
  EXPECT_EQ(memo.size(), 3u);
  EXPECT_EQ(memo.get(text(0)), kept);
  // A dropped text is encoded again, correctly; an image already handed
  // out stays whole after its entry is gone.
  const auto dropped_early = memo.get(text(1));
  EXPECT_EQ(image_of(dropped_early), *qr_data_url(text(1)));
  for (int i = 30; i < 40; ++i) memo.get(text(i));
  EXPECT_EQ(image_of(dropped_early), *qr_data_url(text(1)));
  EXPECT_EQ(memo.size(), 3u);

  EXPECT_EQ(QrMemo(0).capacity(), 1u);
}

TEST(QrMemo, EachThreadHasItsOwnMemoWithTheSameAnswers) {
  const std::string text = "http://deskpc.local:46392/cert";
  const auto here = memoised_qr_data_url(text);
  EXPECT_EQ(memoised_qr_data_url(text), here);
  QrMemo::Image there;
  std::thread([&] { there = memoised_qr_data_url(text); }).join();
  EXPECT_NE(there, here);
  EXPECT_EQ(image_of(there), image_of(here));
  EXPECT_EQ(image_of(here), *qr_data_url(text));
}

}  // namespace
}  // namespace velto::dashboard
