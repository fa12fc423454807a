#pragma once
// Sound pack archives: a ZIP with the pack's sounds under "sounds/" and "sound_pack_config.json".
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "alerts/library.h"
#include "common/embedded.h"
#include "common/error.h"
#include "config/config.h"

namespace zt::soundpack {

inline constexpr std::string_view kConfigEntry = "sound_pack_config.json";
inline constexpr std::string_view kPacksFolder = "sound-packs";

// Writes the archive at `archive_path` (replacing a file there). Sounds that cannot be read are left
// out without error. On a failure after the file was created, the entries written so far are still
// finished into a readable archive. `sounds` is rooted at the built-in sounds folder.
Status export_pack(const std::string& archive_path, const FileCollection& sounds, const config::SoundPack& pack,
                  std::span<const std::string> system_dirs = alerts::system_sound_dirs());

// Unpacks the archive into a new folder under <configDir>/sound-packs and returns the new pack with
// its references pointing there. The configuration store is not touched.
Result<config::SoundPack> import_pack(const std::string& archive_path, const std::string& config_dir);

// The opened sound of a reference, found by the player's rules (and with its error texts).
Result<std::unique_ptr<alerts::SoundSource>> resolve_export_sound(
    std::string_view ref, const FileCollection& sounds,
    std::span<const std::string> system_dirs = alerts::system_sound_dirs());

// `name`, or "<stem>_<n><ext>" with the first n from 2 that is not in `used`.
std::string deduplicate_filename(const std::string& name, const std::set<std::string>& used);

// Creates and returns a new, empty pack folder under <configDir>/sound-packs.
Result<std::string> find_available_dir(const std::string& config_dir, const std::string& name);

// Trimmed, with "/", ":" and "\" (and NUL) replaced by "-".
std::string sanitize_dir_name(std::string_view name);

}  // namespace zt::soundpack
