/*
 * Checks the account part of the tray menu, from the pure helpers up to the refresh loop. The
 * first tests call format_bytes, server_without_scheme and avatar_icon directly, with pictures
 * painted and encoded in memory. The Account tests run a real App against a local test server,
 * with a fake shell and a hand-moved clock: they save a configuration, call refresh_account and
 * read the texts and icon left in three fake menu items. Faults, quotas and avatars are set on the
 * server before the refresh that should meet them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include "core/account.hpp"
#include "core/app.hpp"
#include "core/core_support.hpp"
#include "core/fake_menu_item.hpp"
#include "core/fake_shell.hpp"
#include "platform/fake.hpp"
#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/testing/test_server.hpp"

namespace tolvane::desktop {
namespace {

using namespace std::chrono_literals;
using tolvane::testing::Fault;
using tolvane::testing::TestServer;
using tolvane::testing::UserSpec;
using testing::FakeMenuItem;
using testing::FakeShell;
using testing::TestHome;

TEST(FormatBytes, FrenchUnitsOf1024) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // Unit and decimals are chosen before rounding: 10239 is 9.999 Ko, still under ten, so it keeps
  // a decimal and reads "10,0 Ko", while 10240 reads "10 Ko". Likewise 1048575 stays "1024 Ko"
  // instead of becoming "1,0 Mo". To is the last unit, so INT64_MAX gives 2^63 / 2^40 = 8388608.
  const Case cases[] = {
      {0, "0 o"},
      {-5, "-5 o"},
      {1023, "1023 o"},
      {1024, "1,0 Ko"},
      {1536, "1,5 Ko"},
      {10188, "9,9 Ko"},
      {10239, "10,0 Ko"},
      {10240, "10 Ko"},
      {1048575, "1024 Ko"},
      {5242880, "5,0 Mo"},
      {1126, "1,1 Ko"},   // 1.099... rounds up
      {2560, "2,5 Ko"},   // exactly 2.5: kept
      {1088, "1,1 Ko"},   // 1.0625
      {1280, "1,2 Ko"},   // 1.25 exactly: ties to even
      {10752, "10 Ko"},   // 10.5 exactly
      {11776, "12 Ko"},   // 11.5 exactly
      {10 * 1024LL * 1024 * 1024, "10 Go"},
      {3LL * 1024 * 1024 * 1024 * 1024, "3,0 To"},
      {2048LL * 1024 * 1024 * 1024 * 1024, "2048 To"},
      {INT64_MAX, "8388608 To"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

TEST(ServerWithoutScheme, WhatFollowsTheFirstSchemeMark) {
  EXPECT_EQ(server_without_scheme("https://tolvane.example"), "tolvane.example");
  EXPECT_EQ(server_without_scheme("tolvane.example:8443"), "tolvane.example:8443");
  EXPECT_EQ(server_without_scheme("http://h:8080/tolvane"), "h:8080/tolvane");
  // A second mark ends the result: the text is what lies between the first and the second "://".
  EXPECT_EQ(server_without_scheme("a://b://c"), "b");
}

// The pixel at column x, row y.
std::array<int, 4> pixel(const RgbaImage& img, int x, int y) {
  // Rows follow each other without padding, four bytes a pixel: in a 40-wide icon, (20, 15) starts
  // at byte (15 × 40 + 20) × 4 = 2480. Nothing checks the bounds, so x and y must lie inside the
  // image.
  const std::uint8_t* p = &img.pixels[(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A quality of -1 leaves the choice to Qt's encoder. A format that Qt cannot write fails the test
// here, but the function still returns.
std::string encoded(const QImage& image, const char* format, int quality = -1) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
  return bytes.toStdString();
}

// 200 × 100: red, then a green centred square, then blue.
QImage three_bands() {
  // The centred square of this picture is columns 50 to 149, exactly the green band, so red or
  // blue in an icon means a wrong crop.
  QImage image(200, 100, QImage::Format_RGB32);
  image.fill(QColor(255, 0, 0));
  for (int y = 0; y < 100; ++y)
    for (int x = 50; x < 200; ++x) image.setPixelColor(x, y, x < 150 ? QColor(0, 255, 0) : QColor(0, 0, 255));
  return image;
}

TEST(AvatarIcon, ThePlaceholderIsAWhiteFigureOnBlueCutToADisc) {
  RgbaImage icon = avatar_icon(std::nullopt);
  ASSERT_EQ(icon.width, 40);
  ASSERT_EQ(icon.height, 40);
  ASSERT_EQ(icon.pixels.size(), 40u * 40 * 4);
  EXPECT_EQ(pixel(icon, 20, 15), (std::array<int, 4>{255, 255, 255, 235}));  // the head
  EXPECT_EQ(pixel(icon, 20, 33), (std::array<int, 4>{255, 255, 255, 235}));  // the shoulders
  EXPECT_EQ(pixel(icon, 20, 3), (std::array<int, 4>{31, 111, 224, 255}));
  EXPECT_EQ(pixel(icon, 0, 0)[3], 0);                                        // outside the disc
  // The disc's rim covers this pixel partly: 255 × 0.494 is 125.97, which rounding would turn into
  // 126.
  EXPECT_EQ(pixel(icon, 39, 20), (std::array<int, 4>{31, 111, 224, 125}));  // 255 × 0.494, truncated
}

TEST(AvatarIcon, EachFormatGivesItsCentredSquareScaledToADisc) {
  QImage bands = three_bands();
  struct Case {
    const char* format;
    int quality;
    int tolerance;
  };
  // PNG loses nothing, so its colours must match exactly; the other two may drift by 12 levels.
  // Alpha gets no tolerance, as it comes from the disc and not from the picture.
  for (const Case& c : {Case{"PNG", -1, 0}, Case{"JPEG", 95, 12}, Case{"WEBP", 100, 12}}) {
    RgbaImage icon = avatar_icon(encoded(bands, c.format, c.quality));
    ASSERT_EQ(icon.pixels.size(), 40u * 40 * 4) << c.format;
    // Only the green square is in the icon, up to its edges.
    for (auto [x, y] : {std::pair{20, 20}, {3, 20}, {36, 20}, {20, 2}}) {
      auto p = pixel(icon, x, y);
      EXPECT_NEAR(p[0], 0, c.tolerance) << c.format << " " << x << "," << y;
      EXPECT_NEAR(p[1], 255, c.tolerance) << c.format << " " << x << "," << y;
      EXPECT_NEAR(p[2], 0, c.tolerance) << c.format << " " << x << "," << y;
      EXPECT_EQ(p[3], 255) << c.format;
    }
    EXPECT_EQ(pixel(icon, 0, 0)[3], 0) << c.format;
    EXPECT_EQ(pixel(icon, 39, 20)[3], 125) << c.format;
  }
}

TEST(AvatarIcon, TheLanczosFilterKeepsAnEdgeSharpWhereABoxWouldBlurIt) {
  // Left half black, right half white, 400 pixels wide: scaled ten times down, the columns
  // next to the edge stay close to black and white (a Lanczos-3 window overshoots a little and
  // is clamped).
  QImage image(400, 400, QImage::Format_RGB32);
  image.fill(Qt::black);
  for (int y = 0; y < 400; ++y)
    for (int x = 200; x < 400; ++x) image.setPixel(x, y, qRgb(255, 255, 255));
  RgbaImage icon = avatar_icon(encoded(image, "PNG"));
  // The edge falls between columns 19 and 20. Column 17 has its centre 2.5 pixels from it, still
  // within the filter's reach of three, hence a margin of 10 rather than pure black.
  EXPECT_LE(pixel(icon, 17, 20)[0], 10);
  EXPECT_GE(pixel(icon, 22, 20)[0], 245);
  EXPECT_LT(pixel(icon, 19, 20)[0], pixel(icon, 20, 20)[0]);
}

TEST(AvatarIcon, WhatIsNoPictureOrTooLargeGivesThePlaceholder) {
  RgbaImage placeholder = avatar_icon(std::nullopt);
  QImage small(8, 8, QImage::Format_RGB32);
  small.fill(Qt::green);
  QImage huge(4200, 4200, QImage::Format_ARGB32);  // 70 MB once decoded: above the limit
  huge.fill(Qt::green);
  // The GIF holds zero bytes, so its length is given: built from the bare literal, the string
  // would stop at the first of them.
  const std::string refused[] = {
      "",
      "pas une image",
      std::string("\x89PNG\r\n\x1a\n tronqué", 17),
      // A GIF decodes, but is not one of the accepted formats.
      std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
                  ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;", 43),
      encoded(small, "BMP"),
      encoded(huge, "PNG"),
  };
  for (const auto& bytes : refused) EXPECT_EQ(avatar_icon(bytes).pixels, placeholder.pixels) << bytes.size();
  // The same 8 × 8 picture is refused above as BMP, so there it is the format that counts, not the
  // size.
  EXPECT_NE(avatar_icon(encoded(small, "PNG")).pixels, placeholder.pixels);  // a small picture is scaled up
}

struct Account : ::testing::Test {
  TestHome home;
  TestServer server;
  ManualClock clock;
  FakeShell shell;
  std::unique_ptr<App> app;
  std::shared_ptr<FakeMenuItem> header = std::make_shared<FakeMenuItem>(), sub = std::make_shared<FakeMenuItem>(),
                                usage = std::make_shared<FakeMenuItem>();
  ClientConfig config;
  RgbaImage placeholder = avatar_icon(std::nullopt);

  Account() {
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed setup is reported
    // and the test body still runs.
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.add_user({.login = "marie", .password = "secret", .quota_bytes = 10LL << 30,
                                 .display_name = "Marie Curie"}));
    auto session = server.issue_token("marie", "Portable");
    config.server = server.base_url();
    config.login = "marie";
    config.token = session ? session->token : "";
    config.device_id = session ? session->device_id : "";
    config.instance_id = server.instance_id();
    EXPECT_TRUE(save_config(config));
    auto [platform, fakes] = fake::make_platform();
    app = std::make_unique<App>(shell, std::move(platform), LaunchArgs{}, clock);
    // Takes the slot that build_tray_menu fills with the real menu items.
    app->host().account_items.set(AccountItems{header, sub, usage});
  }
  // The app goes before the members declared after it, and while the server, clock and shell still
  // exist.
  ~Account() override { app.reset(); }

  std::string host_port() { return server.base_url().substr(std::string("http://").size()); }
};

TEST_F(Account, TheThreeLinesFromTheServer) {
  QImage photo(60, 60, QImage::Format_RGB32);
  photo.fill(QColor(200, 100, 50));
  ASSERT_TRUE(server.set_avatar("marie", encoded(photo, "JPEG", 95)));
  refresh_account(*app);
  EXPECT_EQ(header->text(), "Marie Curie");
  EXPECT_NEAR(pixel(header->icon(), 20, 20)[0], 200, 8);
  EXPECT_EQ(sub->text(), "marie · " + host_port());
  EXPECT_EQ(usage->text(), "0 o utilisés sur 10 Go");
  ASSERT_EQ(server.requests("GET", "/api/avatars/*").size(), 1u);
  EXPECT_EQ(server.requests("GET", "/api/avatars/*")[0].target, "/api/avatars/marie");

  // The server's figures fail: the usage line keeps the last ones.
  ASSERT_TRUE(server.set_quota("marie", std::nullopt));
  // The quota has just changed, so a refreshed line would read differently: the old text proves
  // that it was kept. The fault serves one request, and the next refresh succeeds.
  server.inject(Fault::on("GET", "/api/server/info").respond(500, "internal"));
  refresh_account(*app);
  EXPECT_EQ(usage->text(), "0 o utilisés sur 10 Go");
  refresh_account(*app);
  EXPECT_EQ(usage->text(), "0 o utilisés · espace illimité");
  // A quota of 0 is a limit of zero bytes; no quota at all means unlimited.
  ASSERT_TRUE(server.set_quota("marie", 0));
  refresh_account(*app);
  EXPECT_EQ(usage->text(), "0 o utilisés sur 0 o");
}

TEST_F(Account, APictureThatCannotBeHadGivesThePlaceholder) {
  struct Case {
    const char* what;
    std::optional<std::string> avatar;
    std::optional<Fault> fault;
  };
  // The order matters: an avatar set by one case stays on the server, so the case without one must
  // come first.
  const Case cases[] = {
      {"aucune image (pas de requête)", std::nullopt, std::nullopt},
      {"contenu qui n'est pas une image", std::string("<html>bonjour</html>"), std::nullopt},
      {"404", std::string("x"), Fault::on("GET", "/api/avatars/*").respond(404, "not_found")},
      {"plus que la limite", std::string(kAvatarMaxBytes + 1, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    // Clears the icon, or the placeholder left by the previous case would pass for this one's.
    header->set_icon({});
    if (c.avatar) {
      ASSERT_TRUE(server.set_avatar("marie", *c.avatar));
    }
    if (c.fault) server.inject(*c.fault);
    refresh_account(*app);
    EXPECT_EQ(header->icon().pixels, placeholder.pixels) << c.what;
    EXPECT_EQ(header->text(), "Marie Curie") << c.what;
    EXPECT_EQ(server.requests("GET", "/api/avatars/*").size(), c.avatar ? 1u : 0u) << c.what;
  }
  // The oversized avatar of the last case is still set. Fetching it directly shows that the limit
  // gives an error of its own, not one answered by the API.
  auto client = new_api_client(config.server, config.token);
  ASSERT_TRUE(client);
  auto capped = fetch_avatar(*client, "marie");
  ASSERT_FALSE(capped);
  EXPECT_FALSE(capped.error().is_api());
}

TEST_F(Account, WithoutAccountOrServerTheLinesSaySo) {
  ClientConfig bare = config;
  bare.server = "127.0.0.1:1";  // nothing listens; no scheme in the address
  ASSERT_TRUE(save_config(bare));
  refresh_account(*app);  // the server address is normalised on load
  EXPECT_EQ(header->text(), "marie");
  EXPECT_EQ(header->icon().pixels, placeholder.pixels);
  // No refresh has succeeded in this test, so there are no earlier figures to keep.
  EXPECT_EQ(usage->text(), "(vide)");

  ASSERT_TRUE(remove_config_files());
  refresh_account(*app);
  EXPECT_EQ(header->text(), "Non connecté");
  EXPECT_EQ(header->icon().pixels, placeholder.pixels);
  EXPECT_EQ(sub->text(), "Ouvrez les réglages pour vous connecter");
  EXPECT_EQ(usage->text(), " ");
}

TEST_F(Account, ABlankDisplayNameShowsTheLogin) {
  // The name ends with a no-break space, so trimming ASCII blanks alone would not find it empty.
  ASSERT_TRUE(server.add_user({.login = "jean", .password = "p", .display_name = " \t\u00a0"}));
  auto session = server.issue_token("jean");
  ASSERT_TRUE(session);
  config.login = "jean";
  config.token = session->token;
  ASSERT_TRUE(save_config(config));
  refresh_account(*app);
  EXPECT_EQ(header->text(), "jean");
}

TEST_F(Account, TheLoopRefreshesAtStartThenEvery600Seconds) {
  spawn_account_loop(*app);
  // Once the loop waits on the clock, its first refresh is over; advancing sooner could move time
  // before the wait began.
  ASSERT_TRUE(clock.wait_for_waiters(1, kAccountWaitTag));
  EXPECT_EQ(server.requests("GET", "/api/me").size(), 1u);
  clock.advance(599s);
  EXPECT_EQ(server.requests("GET", "/api/me").size(), 1u);
  clock.advance(1s);
  // The second refresh runs on the loop's side, so the test waits for its request before counting.
  ASSERT_TRUE(server.wait_for_requests("GET", "/api/server/info", 2));
  EXPECT_EQ(server.requests("GET", "/api/me").size(), 2u);
}

}  // namespace
}  // namespace tolvane::desktop
