// The tray's two pictures as drawn at build time, decoded as a host would.

#include "tray/icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <span>

namespace {

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Picture = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Returns an empty pointer when the loader rejects the bytes at write or close, so callers test
// the result before use. The loader owns the pixbuf it hands out; the extra reference keeps the
// picture alive once the loader is released, and PixbufUnref drops it later.
Picture decode(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  }
  g_object_unref(loader);
  return Picture(out);
}

struct Rgba {
  int r, g, b, a;
};

// Rows may be padded, so the row offset comes from the rowstride and not from width times four.
// Four bytes a pixel holds only for a picture with alpha: (32, 8) lies eight rowstrides plus 128
// bytes in.
Rgba at(const Picture& p, int x, int y) {
  const guchar* px = gdk_pixbuf_get_pixels(p.get()) + y * gdk_pixbuf_get_rowstride(p.get()) + x * 4;
  return {px[0], px[1], px[2], px[3]};
}

TEST(TrayPictures, TwoDiscsOfTheirColoursWithTheSameWhiteGlyphOnATransparentGround) {
  auto standby = decode(kestrun_broadcaster_app::tray::standby_icon_png());
  auto on_air = decode(kestrun_broadcaster_app::tray::on_air_icon_png());
  ASSERT_TRUE(standby);
  ASSERT_TRUE(on_air);
  // 16 bits per channel in the file: the colour type and depth bytes of IHDR.
  EXPECT_EQ(kestrun_broadcaster_app::tray::standby_icon_png()[24], 16);
  // The signature takes 8 bytes, the chunk length and type 8 more, width and height another 8, so
  // the depth is byte 24 and the colour type byte 25; 6 means colour with alpha.
  EXPECT_EQ(kestrun_broadcaster_app::tray::standby_icon_png()[25], 6);
  for (const auto* p : {&standby, &on_air}) {
    EXPECT_EQ(gdk_pixbuf_get_width(p->get()), 64);
    EXPECT_EQ(gdk_pixbuf_get_height(p->get()), 64);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p->get()));
    EXPECT_EQ(at(*p, 0, 0).a, 0) << "the corners are clear";
    EXPECT_EQ(at(*p, 63, 63).a, 0);
  }
  // The disc, away from the glyph.
  const Rgba grey = at(standby, 32, 8), red = at(on_air, 32, 8);
  EXPECT_EQ(grey.a, 255);
  EXPECT_NEAR(grey.r, 102, 2);
  EXPECT_NEAR(grey.g, 112, 2);
  EXPECT_NEAR(grey.b, 133, 2);
  EXPECT_NEAR(red.r, 240, 2);
  EXPECT_NEAR(red.g, 68, 2);
  EXPECT_NEAR(red.b, 56, 2);
  // The glyph is white and in the same place on both.
  int white = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const Rgba s = at(standby, x, y), o = at(on_air, x, y);
      const bool s_white = s.a == 255 && s.r == 255 && s.g == 255 && s.b == 255;
      const bool o_white = o.a == 255 && o.r == 255 && o.g == 255 && o.b == 255;
      EXPECT_EQ(s_white, o_white) << x << "," << y;
      if (s_white) ++white;
    }
  }
  // Two pictures with no white at all would pass the pixel comparison above, so the count must
  // also show that a glyph was drawn.
  EXPECT_GT(white, 200) << "no glyph";
}

}  // namespace
