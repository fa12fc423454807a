/*
 * Checks the protocol helpers without a bus. instance_name must give one name for paths that reach
 * the same file through ".", ".." or a path relative to the working directory, and different names
 * for different files. Even for the root, non-ASCII, relative and empty paths it must give a valid
 * well-known D-Bus name rather than a unique one. Both interface descriptions must parse, each
 * dialog kind must survive the round trip through its name, and an unknown kind is rejected. File
 * filters must survive the round trip through a GVariant, an empty filter included, while a
 * variant of the wrong type yields no filters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ipc/protocol.h"

namespace zt::ipc {
namespace {

TEST(InstanceName, OneNamePerConfigurationFile) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/home/u/.config/zentrill/config.json", "/home/u/.config/zentrill/config.json", true},
      {"/home/u/.config/zentrill/config.json", "/home/u/.config/zentrill/./config.json", true},
      {"/home/u/.config/zentrill/config.json", "/home/u/.config/x/../zentrill/config.json", true},
      {"config.json", cwd + "/config.json", true},
      {"/home/u/.config/zentrill/config.json", "/home/v/.config/zentrill/config.json", false},
      {"/a/config.json", "/a/config.json.bak", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instance_name(c.a) == instance_name(c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(InstanceName, IsAValidBusName) {
  for (std::string path : {"/", "/tmp/ä ö/config.json", "relative/c.json", ""}) {
    std::string name = instance_name(path);
    EXPECT_TRUE(g_dbus_is_name(name.c_str()) && !g_dbus_is_unique_name(name.c_str())) << name;
  }
}

TEST(Protocol, DescriptionsParseAndDialogKindsRoundTrip) {
  for (const char* xml : {kResidentXml, kWindowXml}) {
    auto node = parse_node(xml);
    ASSERT_TRUE(node);
    ASSERT_NE(node->interfaces[0], nullptr);
  }
  for (auto k : {DialogKind::Save, DialogKind::Open, DialogKind::OpenMultiple, DialogKind::Folder}) {
    auto back = parse_dialog_kind(dialog_kind_name(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  EXPECT_FALSE(parse_dialog_kind("delete"));
}

TEST(Protocol, FiltersRoundTrip) {
  std::vector<app::FileFilter> filters{{"ZIP Files", "*.zip"}, {"Audio", "*.wav;*.mp3"}, {"", ""}};
  // g_variant_ref_sink turns the floating reference into a full one, which adopt then owns and
  // releases.
  auto v = glib::adopt(g_variant_ref_sink(filters_to_variant(filters)));
  auto back = filters_from_variant(v.get());
  ASSERT_EQ(back.size(), filters.size());
  for (size_t i = 0; i < filters.size(); ++i) {
    EXPECT_EQ(back[i].name, filters[i].name);
    EXPECT_EQ(back[i].patterns, filters[i].patterns);
  }
  auto wrong = glib::adopt(g_variant_ref_sink(g_variant_new_string("x")));
  EXPECT_TRUE(filters_from_variant(wrong.get()).empty());
}

}  // namespace
}  // namespace zt::ipc
