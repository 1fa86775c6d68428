#pragma once
// The OS module's folders and its file-name cleaner, shared with every module that stores
// user files (saved files, downloads, site review's roots and jobs).

#include <filesystem>
#include <string>
#include <string_view>

namespace os {

// $HOME when it is set and valid UTF-8 (an empty value is kept: paths then are relative),
// else the account's home folder from the password database; "/nonexistent" when the
// account has none. Never a shared folder such as /tmp, which others could fill with links.
std::filesystem::path home();

// <home>/Library/Application Support/com.velmarix.tolvekos, created with its parents (mode
// 0777 less the umask). A folder that cannot be made still gives its path: the caller's file
// operation then fails with its own text.
std::filesystem::path app_dir();

// <app_dir>/files, created the same way: where saved and downloaded files land.
std::filesystem::path files_dir();

// A file name from any text: letters and digits of every script (Alphabetic, or a number of
// category Nd, Nl or No), space, '-', '.' and '_' stay; every other character (an ill-formed
// UTF-8 sequence counts as one) becomes '_'. Then spaces at both ends and every leading '.'
// go; nothing left gives "file". No length limit.
std::string safe_name(std::string_view text);

}  // namespace os
