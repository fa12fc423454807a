// The one PNG loader, shared by the tray's pixmaps and the settings window's icon.
#include <gtest/gtest.h>

#include "common/embedded.h"
#include "desktop/pixbuf.h"

namespace zt::desktop {
namespace {

TEST(PixbufFromPng, ImagesAndRefusals) {
  auto icons = embedded_files("icons");
  auto tray = icons->read("tray-on.png");
  auto app = icons->read("appicon.png");
  ASSERT_TRUE(tray && app);
  struct Case {
    const char* name;
    std::string bytes;
    int width;  // -1: no image; 0: an image of any size
  };
  const Case cases[] = {
      {"tray icon", *tray, 36},
      {"application icon", *app, 0 /* any size */},
      {"empty", "", -1},
      {"not an image", "plain text, not a PNG", -1},
      // A PNG cut short is not in the table: gdk-pixbuf's PNG loader reports no error for one, and
      // the image comes back partly drawn (as with the two loaders this one replaced).
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pix = pixbuf_from_png(c.bytes);
    if (c.width < 0) {
      EXPECT_FALSE(pix);
      continue;
    }
    ASSERT_TRUE(pix);
    if (c.width > 0) {
      EXPECT_EQ(gdk_pixbuf_get_width(pix.get()), c.width);
      EXPECT_EQ(gdk_pixbuf_get_height(pix.get()), c.width);
    }
    // The caller holds the only reference: the loader that made it is gone.
    EXPECT_EQ(G_OBJECT(pix.get())->ref_count, 1u);
  }
}

}  // namespace
}  // namespace zt::desktop
