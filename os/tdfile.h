#pragma once
// To-do attachments: files of the user's home folder picked, described, read, opened and
// shown for the front end's to-do items. One gate, `allowed`, admits every path that comes
// in or that the chooser returns: a regular file inside the home folder, outside hidden
// folders and outside any folder named "Keychains".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/file_chooser.h"
#include "platform/launcher.h"

namespace os {

inline constexpr const char* kNotFound = "not found";
inline constexpr const char* kOutsideHome = "outside your home folder";
inline constexpr const char* kHiddenFolder = "hidden folder";
inline constexpr const char* kNotAllowed = "not allowed";
inline constexpr const char* kNotAFile = "not a file";
inline constexpr const char* kPickPrompt = "Choose the file to attach to this to-do";
inline constexpr std::size_t kVideoReadLimit = 262144000;  // 250 MiB, inclusive
inline constexpr std::size_t kReadLimit = 62914560;        // 60 MiB, inclusive

struct TdFile {
  std::string name;  // last component of the canonical path, lossy UTF-8
  std::string path;  // canonical, lossy UTF-8
  std::uint64_t size = 0;
  std::string mime;
  std::optional<std::string> b64;  // the contents when they were read
};
core::OrderedJson to_json(const TdFile& file);

// The canonical path, or the refusal's text: kNotFound when the path does not resolve, the
// system's text when the home folder does not, kOutsideHome, kHiddenFolder (a component
// below home beginning with "."), kNotAllowed (one named "Keychains"), kNotAFile.
core::Result<std::filesystem::path> allowed(const std::string& path);

// The media type from the extension of a file name (after its last dot; a name whose only
// dot leads has none), "application/octet-stream" when unknown.
std::string mime_for(std::string_view file_name);

core::Result<TdFile> td_read_file(const std::string& path, bool want_bytes);
bool td_open_file(platform::Launcher& launcher, const std::string& path, bool preview);
bool td_reveal_file(platform::Launcher& launcher, const std::string& path);
std::optional<std::string> td_pick_file(platform::FileChooser& chooser);

}  // namespace os
