/*
 * Fills the account lines from the saved configuration first and the server second, so a failed
 * request still leaves something to read. refresh_account makes one pass and can be called without
 * the loop that repeats it. A picture is decoded, cropped and scaled, turned into straight RGBA
 * and cut to a disc; the drawn placeholder joins at the last step. The drawing and the cut have
 * the 40-pixel side written into their numbers, so they must change together with kAvatarSide.
 */
#include "core/account.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

#include <fmt/format.h>
#include <pixman.h>

#include "tolvane/api/operations.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace {

// A double, so that side / kSide keeps its fraction: 60 / 40 is 1.5, not 1.
constexpr double kSide = kAvatarSide;

std::optional<QImage> decode(std::string_view bytes) {
  // Wraps the caller's bytes without copying; they need to live only until read() has built the
  // image.
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAllocationLimit(kAvatarDecodeLimitMiB);
  QByteArray format = reader.format();
  // The detected format is checked before read(), so other formats are turned away without
  // decoding their pixels.
  if (format != "png" && format != "jpeg" && format != "webp") return std::nullopt;
  QImage image = reader.read();
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  return image;
}

// The centred square of the picture, scaled to the icon's side with pixman's separable
// Lanczos-3 convolution, as premultiplied ARGB pixels.
std::vector<std::uint32_t> scaled_square(const QImage& image) {
  // A 100 × 60 picture gives side 60, cut from x = 20, y = 0.
  int side = std::min(image.width(), image.height());
  QImage square = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side)
                      .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  std::vector<std::uint32_t> out(kAvatarSide * kAvatarSide);
  // pixman works directly on the memory of `square` and `out`, so both must outlive the two
  // images.
  pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, side, side,
                                                 reinterpret_cast<std::uint32_t*>(square.bits()),
                                                 static_cast<int>(square.bytesPerLine()));
  pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, kAvatarSide, kAvatarSide, out.data(),
                                                 kAvatarSide * 4);
  if (src && dst) {
    double scale = side / kSide;  // source pixels per icon pixel
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale), pixman_double_to_fixed(scale));
    pixman_image_set_transform(src, &transform);
    // Shrinking: the Lanczos window spans `scale` source pixels per lobe; growing: it
    // reconstructs between the source pixels.
    bool shrink = scale >= 1.0;
    pixman_kernel_t reconstruct = shrink ? PIXMAN_KERNEL_IMPULSE : PIXMAN_KERNEL_LANCZOS3;
    pixman_kernel_t sample = shrink ? PIXMAN_KERNEL_LANCZOS3 : PIXMAN_KERNEL_IMPULSE;
    int n_params = 0;
    // The two 4s are subsample bits: 2^4 = 16 filter phases on each axis.
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &n_params, pixman_double_to_fixed(scale), pixman_double_to_fixed(scale), reconstruct, reconstruct, sample,
        sample, 4, 4);
    if (params) {
      pixman_image_set_filter(src, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
      // pixman keeps its own copy of the parameters, so this one can go at once.
      std::free(params);
    }
    // Near the border the filter reaches outside the picture; repeating the edge pixels keeps
    // transparent black from bleeding in.
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, kAvatarSide, kAvatarSide);
  }
  // Releases only the pixman images, not the pixel memory. If either could not be created, `out`
  // still holds its initial zeros, which are fully transparent.
  if (src) pixman_image_unref(src);
  if (dst) pixman_image_unref(dst);
  return out;
}

// Premultiplied ARGB words to straight RGBA bytes; the filter's overshoot is clamped.
RgbaImage to_rgba(const std::vector<std::uint32_t>& argb) {
  RgbaImage img{kAvatarSide, kAvatarSide, std::vector<std::uint8_t>(argb.size() * 4)};
  for (std::size_t i = 0; i < argb.size(); ++i) {
    std::uint32_t p = argb[i];
    unsigned a = p >> 24;
    // Undoes the premultiplication; a / 2 rounds to nearest. With a = 128, c = 64 gives (16320 +
    // 64) / 128 = 128. Zero alpha returns early to avoid dividing by zero.
    auto straight = [a](unsigned c) -> std::uint8_t {
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
    };
    img.pixels[i * 4 + 0] = straight((p >> 16) & 0xff);
    img.pixels[i * 4 + 1] = straight((p >> 8) & 0xff);
    img.pixels[i * 4 + 2] = straight(p & 0xff);
    img.pixels[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return img;
}

// Draws a white figure on blue, testing each pixel's centre: a circle for the head and an ellipse
// for the shoulders, whose lower part runs past the bottom edge. Alpha is straight, as in
// to_rgba's output.
RgbaImage placeholder() {
  RgbaImage img{kAvatarSide, kAvatarSide, std::vector<std::uint8_t>(kAvatarSide * kAvatarSide * 4)};
  for (int row = 0; row < kAvatarSide; ++row) {
    for (int col = 0; col < kAvatarSide; ++col) {
      double x = col + 0.5, y = row + 0.5;
      bool head = std::hypot(x - 20.0, y - 15.2) < 6.8;
      double sx = (x - 20.0) / 12.0, sy = (y - 34.4) / 9.6;
      bool shoulders = sx * sx + sy * sy < 1.0;
      std::uint8_t* p = &img.pixels[(row * kAvatarSide + col) * 4];
      if (head || shoulders) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 235;
      } else {
        p[0] = 31;
        p[1] = 111;
        p[2] = 224;
        p[3] = 255;
      }
    }
  }
  return img;
}

// Scales alpha by how far the pixel's centre lies inside radius 20, giving a soft edge one pixel
// wide. At column 0, row 20 the distance is about 19.51, so cover is 0.49 and alpha 255 becomes
// 125. Colours stay untouched because they are not premultiplied.
void cut_to_disc(RgbaImage& img) {
  for (int row = 0; row < img.height; ++row) {
    for (int col = 0; col < img.width; ++col) {
      double d = std::hypot(col + 0.5 - 20.0, row + 0.5 - 20.0);
      double cover = std::clamp(20.0 - d, 0.0, 1.0);
      std::uint8_t& alpha = img.pixels[(row * img.width + col) * 4 + 3];
      alpha = static_cast<std::uint8_t>(std::min(255.0, std::trunc(alpha * cover)));
    }
  }
}

}  // namespace

std::string format_bytes(std::int64_t n) {
  // Negative counts also end here and are printed in bytes.
  if (n <= 1023) return fmt::format("{} o", n);
  static constexpr const char* kUnits[] = {"Ko", "Mo", "Go", "To"};
  double value = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so huge counts grow within it: 2^51 bytes reads "2048 To".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value to nearest, ties to even.
  std::string text = value < 10.0 ? fmt::format("{:.1f}", value) : fmt::format("{:.0f}", value);
  std::ranges::replace(text, '.', ',');
  return text + " " + kUnits[unit];
}

std::string server_without_scheme(std::string_view server) {
  std::size_t first = server.find("://");
  if (first == std::string_view::npos) return std::string(server);
  std::string_view rest = server.substr(first + 3);
  // When there is no second "://", find returns npos and substr keeps the whole rest.
  return std::string(rest.substr(0, rest.find("://")));
}

// Null and undecodable bytes take the same path to the placeholder.
RgbaImage avatar_icon(std::optional<std::string_view> bytes) {
  std::optional<QImage> image;
  if (bytes) image = decode(*bytes);
  RgbaImage icon = image ? to_rgba(scaled_square(*image)) : placeholder();
  cut_to_disc(icon);
  return icon;
}

void refresh_account(App& app, std::stop_token stop) {
  std::optional<AccountItems> items = app.host().account_items.get();
  // All three items must exist before any is changed.
  if (!items || !items->header || !items->sub || !items->usage) return;

  auto config = try_load_config();
  if (!config) {
    items->header->set_text("Non connecté");
    items->header->set_icon(avatar_icon(std::nullopt));
    items->sub->set_text("Ouvrez les réglages pour vous connecter");
    items->usage->set_text(" ");
    return;
  }
  // Set before any request, so the login and server show even while the server is slow or
  // unreachable.
  items->sub->set_text(fmt::format("{} · {}", config->login, server_without_scheme(config->server)));

  auto client = new_api_client(config->server, config->token);
  if (!client) return;

  if (auto me = fetch_me(*client, stop)) {
    // A display name that is missing, empty or only spaces gives way to the login.
    bool named = me->display_name && !trim_unicode_space(*me->display_name).empty();
    items->header->set_text(named ? *me->display_name : me->login);
    std::optional<std::string> picture;
    if (me->has_avatar) {
      // A failed fetch leaves `picture` empty, which yields the placeholder, as for a user without
      // an avatar.
      if (auto bytes = fetch_avatar(*client, me->login, stop)) picture = std::move(*bytes);
    }
    items->header->set_icon(avatar_icon(picture ? std::optional<std::string_view>(*picture) : std::nullopt));
  } else {
    items->header->set_text(config->login);
    items->header->set_icon(avatar_icon(std::nullopt));
  }

  // Asked even when fetch_me failed. If this request fails too, the usage line keeps its earlier
  // text.
  if (auto info = fetch_server_info(*client, stop)) {
    items->usage->set_text(info->quota_bytes
                               ? fmt::format("{} utilisés sur {}", format_bytes(info->used_bytes),
                                             format_bytes(*info->quota_bytes))
                               : fmt::format("{} utilisés · espace illimité", format_bytes(info->used_bytes)));
  }
}

// Refreshes first and sleeps afterwards, so the lines fill at start. A false return from sleep_for
// ends the loop. The lambda holds `app` by reference, which works because the App owns the thread.
void spawn_account_loop(App& app) {
  app.spawn_loop([&app](std::stop_token stop) {
    while (!stop.stop_requested()) {
      refresh_account(app, stop);
      if (!app.clock().sleep_for(kAccountPause, stop, kAccountWaitTag)) return;
    }
  });
}

}  // namespace tolvane::desktop
