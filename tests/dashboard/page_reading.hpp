// Reading a rendered dashboard back: its script constants, what node makes
// of them, and its inline QR images as a phone camera would read them.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace velto::dashboard::page_reading {

// The value a script constant was given: the text between "const {name} = "
// and the ";" that ends its line.
inline std::string script_value(const std::string& page, const std::string& name) {
  const std::string head = "const " + name + " = ";
  const auto start = page.find(head);
  if (start == std::string::npos) return "(missing)";
  const auto end = page.find(";\n", start);
  return page.substr(start + head.size(), end - start - head.size());
}

inline std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Standard output of a shell command line.
inline std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// What `node` makes of a script expression, as JSON text.
inline std::string evaluate_in_node(const std::string& expression, const std::filesystem::path& dir) {
  const auto file = dir / "eval.js";
  std::ofstream(file) << "process.stdout.write(JSON.stringify(" << expression << "));\n";
  return output_of(std::string(VELTO_NODE) + " " + file.string());
}

inline std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') {
    out.pop_back();
    text.remove_suffix(1);
  }
  return out;
}

// The decoded SVG of the image with this id ("phone-qr", "cert-qr"); empty
// when the page has none.
inline std::string qr_svg(const std::string& page, const std::string& id) {
  const std::string prefix = "data:image/svg+xml;base64,";
  const auto at = page.find("id=\"" + id + "\" class=\"qr\"");
  if (at == std::string::npos) return "";
  const auto src = page.find("src=\"" + prefix, at);
  if (src == std::string::npos) return "";
  const auto begin = src + 5 + prefix.size();
  return base64_decode(page.substr(begin, page.find('"', begin) - begin));
}

#if defined(VELTO_RSVG_CONVERT) && defined(VELTO_ZBARIMG)
// The text a QR reader finds in an SVG image, drawn by rsvg-convert.
inline std::string read_qr(const std::string& svg, const std::filesystem::path& dir) {
  const auto image = dir / "qr.svg", png = dir / "qr.png";
  std::ofstream(image, std::ios::binary) << svg;
  std::filesystem::remove(png);
  output_of(std::string(VELTO_RSVG_CONVERT) + " -o " + png.string() + " " + image.string());
  std::string text = output_of(std::string(VELTO_ZBARIMG) + " -q --raw -Sbinary " + png.string());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}
#endif

}  // namespace velto::dashboard::page_reading
