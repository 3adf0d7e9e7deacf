// The client link and its QR code. The QR code is checked the way a phone
// would read it: rendered to pixels by librsvg and decoded by zbar.
#include "desktop/share.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "base/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

// Expected start of each link's fragment, kept percent-encoded as ClientURI writes it; in every
// case below the host name follows it unencoded.
constexpr const char* kLabelPrefix = "#Nimbrel%E6%9C%8D%E5%8A%A1%E7%AB%AF%20";

// Builds settings with every field the link needs filled in; the zone is fixed, so each case
// varies only the subdomain, the password and the listen address.
desktop::Config Complete(const std::string& subdomain, const std::string& password,
                         const std::string& listen) {
  desktop::Config cfg;
  cfg.Subdomain = subdomain;
  cfg.Zone = "example.com";
  cfg.DNSPodToken = "1,x";
  cfg.Password = password;
  cfg.Listen = listen;
  return cfg;
}

// Unreserved characters pass through; every other byte becomes % and two upper-case hex digits. A
// three-byte UTF-8 character such as 中 gives three escapes, and an empty input stays empty.
TEST(PercentEncode, EverythingOutsideTheUnreservedSetIsEncoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"@", "%40"},
      {":", "%3A"},
      {"/", "%2F"},
      {"?", "%3F"},
      {"#", "%23"},
      {"&", "%26"},
      {"%", "%25"},
      {"+", "%2B"},
      {" ", "%20"},
      {"\"", "%22"},
      {"中文", "%E4%B8%AD%E6%96%87"},
      {"=;,!*'()[]$", "%3D%3B%2C%21%2A%27%28%29%5B%5D%24"},
      {"\x7f\x01", "%7F%01"},
      {"", ""},
  };
  // Streaming the input makes a failing case name itself in the output.
  for (const auto& [in, want] : cases) EXPECT_EQ(desktop::PercentEncode(in), want) << in;
}

TEST(ClientURI, BuildsTheLinkFromTheSettings) {
  struct Case {
    const char* what;
    desktop::Config cfg;
    std::string want;
  };
  // Each link is the scheme, the encoded password, @, the host, the listen port, a path of /, an
  // sni query equal to the host, and the fragment. The host is subdomain.zone, but "@" gives the
  // zone alone. Only the port of the listen address is used, so "[2001:db8::1]:8443" contributes
  // 8443.
  const Case cases[] = {
      {"every reserved character, a blank, Chinese and a quote in the password",
       Complete("hy", "p@ss:w/rd?#&%+ 中文\"", "[::]:36712"),
       "hysteria2://p%40ss%3Aw%2Frd%3F%23%26%25%2B%20%E4%B8%AD%E6%96%87%22@hy.example.com:36712/"
       "?sni=hy.example.com" +
           std::string(kLabelPrefix) + "hy.example.com"},
      {"\"@\" serves the zone itself", Complete("@", "pw", "0.0.0.0:443"),
       "hysteria2://pw@example.com:443/?sni=example.com" + std::string(kLabelPrefix) +
           "example.com"},
      {"an IPv6 literal listen address gives its port only",
       Complete("a.b", "Az09-._~", "[2001:db8::1]:8443"),
       "hysteria2://Az09-._~@a.b.example.com:8443/?sni=a.b.example.com" +
           std::string(kLabelPrefix) + "a.b.example.com"},
      {"the default listen address", Complete("hy", "pw", desktop::Config().Listen),
       "hysteria2://pw@hy.example.com:36712/?sni=hy.example.com" + std::string(kLabelPrefix) +
           "hy.example.com"},
      {"a listen address without a host", Complete("hy", "pw", ":5555"),
       "hysteria2://pw@hy.example.com:5555/?sni=hy.example.com" + std::string(kLabelPrefix) +
           "hy.example.com"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto uri = desktop::ClientURI(tc.cfg);
    ASSERT_TRUE(uri.ok()) << uri.error().message();
    EXPECT_EQ(*uri, tc.want);
  }
}

TEST(ClientURI, ListenAddressesWithoutAFixedPortGiveNoLink) {
  // Port 0, no port, a named port, a port above 65535, a negative port and an empty address are
  // all refused, because a client needs a fixed number to dial.
  for (const char* listen : {"[::]:0", "[::]", "[::]:https", "[::]:70000", "[::]:-1", ""}) {
    SCOPED_TRACE(listen);
    auto uri = desktop::ClientURI(Complete("hy", "pw", listen));
    ASSERT_FALSE(uri.ok());
    // Matched as a substring, so the message may carry details after the expected text.
    EXPECT_THAT(uri.error().message(), HasSubstr("无法生成客户端链接"));
  }
}

// The dark modules of an SVG written by QrCodeSvg, as a grid of the whole
// image, quiet zone included.
struct Modules {
  int side = 0;
  std::vector<std::vector<bool>> dark;
};

// Reads the square viewBox for the grid size, then marks each path run "Mx yhNv1h-Nz", a rectangle
// one module high and N wide; "M4 6h3v1h-3z" darkens row 6, columns 4 to 6. Runs past the grid are
// clipped. Without a viewBox the grid stays empty with side 0, and the caller's size check then
// fails.
Modules ReadModules(const std::string& svg) {
  Modules m;
  std::smatch box;
  EXPECT_TRUE(std::regex_search(svg, box, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
  if (box.empty()) return m;
  m.side = std::stoi(box[1]);
  // The image must be square.
  EXPECT_EQ(box[1], box[2]);
  m.dark.assign(m.side, std::vector<bool>(m.side, false));
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
       ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), len = std::stoi((*it)[3]);
    // The return leg must match the outbound width, or the run is not a closed one-row rectangle.
    EXPECT_EQ((*it)[3], (*it)[4]);
    for (int i = 0; i < len; ++i) {
      if (y < m.side && x + i < m.side) m.dark[y][x + i] = true;
    }
  }
  return m;
}

// The error correction level from the format information beside the
// top-left finder pattern: 0 M, 1 L, 2 H, 3 Q.
int ErrorCorrectionBits(const Modules& m, int quiet) {
  // Coordinates are in code modules; quiet shifts them into the image grid, which is indexed row
  // first.
  auto at = [&](int x, int y) { return m.dark[y + quiet][x + quiet] ? 1 : 0; };
  int bits = 0;
  // Reads the 15 format bits in the standard's order, down column 8 and then along row 8, skipping
  // row 6 and column 6 where the timing patterns run.
  for (int i = 0; i <= 5; ++i) bits |= at(8, i) << i;
  bits |= at(8, 7) << 6;
  bits |= at(8, 8) << 7;
  bits |= at(7, 8) << 8;
  for (int i = 9; i < 15; ++i) bits |= at(14 - i, 8) << i;
  // The XOR removes the standard's fixed format mask; bits 13 and 14 then hold the level.
  return ((bits ^ 0x5412) >> 13) & 3;
}

// Renders the SVG to a PNG 400 pixels wide and scans it. Both tool paths are compiled in; an empty
// one fails the test with a setup hint instead of a tool error.
std::string Decode(const std::string& svg, const testsupport::TempDir& dir) {
  if (std::string(RSVG_CONVERT).empty() || std::string(ZBARIMG).empty()) {
    ADD_FAILURE() << "rsvg-convert or zbarimg missing: run scripts/setup.sh --test";
    return "";
  }
  // Both cases share dir, so each one writes over the previous qr.svg and qr.png.
  EXPECT_TRUE(base::WriteFileOwnerOnly(dir.File("qr.svg"), svg).ok());
  auto png = testsupport::RunProcess(RSVG_CONVERT,
                                     {"-w", "400", "-o", dir.File("qr.png"), dir.File("qr.svg")});
  EXPECT_EQ(png.exitCode, 0) << png.err;
  auto scan = testsupport::RunProcess(ZBARIMG, {"--raw", "-q", dir.File("qr.png")});
  EXPECT_EQ(scan.exitCode, 0) << scan.err;
  std::string text = scan.out;
  // zbarimg ends its output with a newline that is not part of the code's text.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrCodeSvg, AScannerReadsBackExactlyTheLink) {
  testsupport::TempDir dir;
  // The 120 extra bytes push the second link into a larger QR version than the first.
  auto long_password = std::string(120, 'x') + "中文 \"@:/?#&%+";
  for (const auto& cfg : {Complete("hy", "p@ss:w/rd?#&%+ 中文\"", "[::]:36712"),
                          Complete("@", long_password, "[2001:db8::1]:8443")}) {
    auto uri = desktop::ClientURI(cfg);
    ASSERT_TRUE(uri.ok());
    SCOPED_TRACE(*uri);
    auto svg = desktop::QrCodeSvg(*uri);
    ASSERT_TRUE(svg.ok()) << svg.error().message();
    EXPECT_EQ(Decode(*svg, dir), *uri);

    Modules m = ReadModules(*svg);
    // 29 modules is the smallest code (21) plus 4 quiet modules on each side; any smaller image
    // cannot hold a code.
    ASSERT_GT(m.side, 8 + 21 - 1);
    // A quiet zone of 4 light modules on every side, and dark modules right
    // inside it (the finder patterns' corners).
    for (int i = 0; i < m.side; ++i) {
      // Checks the four outermost rows and columns.
      for (int q = 0; q < 4; ++q) {
        EXPECT_FALSE(m.dark[q][i] || m.dark[m.side - 1 - q][i] || m.dark[i][q] ||
                     m.dark[i][m.side - 1 - q])
            << "module in the quiet zone near " << i;
      }
    }
    // Indices 4 and side-5 are the first modules inside the quiet zone. The top-left, top-right
    // and bottom-left finder patterns each have a dark corner there.
    EXPECT_TRUE(m.dark[4][4] && m.dark[4][m.side - 5] && m.dark[m.side - 5][4]);
    EXPECT_EQ(ErrorCorrectionBits(m, 4), 0) << "error correction level is not M";
  }
}

TEST(QrCodeSvg, TextBeyondTheLargestCodeIsAnError) {
  // 4000 bytes is more than the largest QR version holds at any level.
  auto svg = desktop::QrCodeSvg(std::string(4000, 'a'));
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error().message(), "qr code: text too long");
}

}  // namespace
