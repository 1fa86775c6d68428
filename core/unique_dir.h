#pragma once
// A folder stream (opendir, fdopendir) owned by one object: closed when the owner goes, so
// every early return closes it, as UniqueFd does for descriptors.

#include <dirent.h>

#include <memory>

namespace core {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace core
