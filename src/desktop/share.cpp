/*
 * Builds the link that client apps import and renders any text as a QR code in SVG. ClientURI
 * checks for a fixed listen port, percent-encodes the password, host and label, and joins them
 * into a hysteria2 URI. QrCodeSvg encodes the text with libqrencode and draws the dark modules as
 * horizontal runs, shifted by the quiet zone.
 */
#include "desktop/share.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/product.h"
#include "base/strings.h"

namespace desktop {
namespace {

// Margin in modules, added on every side of the symbol.
constexpr int kQuietZone = 4;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The port clients must dial. A zero or symbolic port would give a link
// that points nowhere, so only a fixed number is accepted.
base::Result<int> listenPort(const std::string& listen) {
  // The same operator-facing text is returned whether splitting or parsing fails.
  const base::Error unusable("listen 地址没有固定端口（例如 [::]:36712），无法生成客户端链接");
  auto hp = base::SplitHostPort(listen);
  if (!hp.ok()) return unusable;
  // kRefused makes a zero port fail, so "[::]:0" is rejected.
  auto port = base::ParsePort(hp->port, base::PortZero::kRefused);
  if (!port) return unusable;
  return *port;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte is escaped to three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // High nibble, then low nibble; for example, a space (0x20) becomes "%20", and the UTF-8
      // bytes 0xC3 0xA9 become "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

base::Result<std::string> ClientURI(const Config& cfg) {
  auto port = listenPort(cfg.Listen);
  if (!port.ok()) return port.error();
  // Encoded once and used both in the authority and in sni.
  const std::string host = PercentEncode(cfg.FQDN());
  const std::string label = PercentEncode(std::string(base::kWindowTitle) + " " + cfg.FQDN());
  return "hysteria2://" + PercentEncode(cfg.Password) + "@" + host + ":" + std::to_string(*port) +
         "/?sni=" + host + "#" + label;
}

base::Result<std::string> QrCodeSvg(std::string_view text) {
  // Version 0 lets libqrencode choose the smallest symbol that fits; the unique_ptr frees the code
  // on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    // libqrencode reports failure through errno, and ERANGE means the input does not fit any
    // version.
    int err = errno;
    if (err == ERANGE) return base::Error("qr code: text too long");
    return base::Error(std::string("qr code: ") + std::strerror(err));
  }
  const int width = code->width;
  const std::string side = std::to_string(width + 2 * kQuietZone);
  // One path of horizontal runs keeps the document small; crisp edges keep
  // scaled modules square for scanners.
  std::string path;
  for (int y = 0; y < width; ++y) {
    const unsigned char* row = code->data + static_cast<size_t>(y) * width;
    for (int x = 0; x < width;) {
      // Only bit 0 of each module byte marks a dark module.
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1) != 0) ++run;
      // For example, a run of 3 dark modules starting at x=2, y=0 becomes "M6 4h3v1h-3z", a 3×1
      // rectangle.
      path += "M" + std::to_string(x + kQuietZone) + " " + std::to_string(y + kQuietZone) + "h" +
              std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace desktop
