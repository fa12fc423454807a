// Any bytes as a configuration file: loading never crashes and always gives a usable configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zt::config::AppConfig c = zt::config::load_config(bytes);
  if (c.soundPacks.empty()) std::abort();
  // What we load we can write and read back the same.
  std::string text = zt::config::marshal_config(c);
  auto again = zt::json::parse(text);
  if (!again) std::abort();
  auto back = zt::config::read_app_config(*again);
  if (!back || zt::config::marshal_config(*back) != text) std::abort();
  return 0;
}
