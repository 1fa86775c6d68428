#pragma once
// The start-up context: everything the window shell is handed before its event loop runs.

#include "config/assets.h"
#include "config/config.h"
#include "config/icon.h"
#include "config/permissions.h"

namespace config {

struct StartupContext {
  BuiltInConfig config;
  WindowIcon icon;
  PackageIdentity identity;
  PermissionSet permissions;
  AssetStore assets;
};

// Builds the context from constants and `table` (whose data must outlive the result;
// generated tables are constants). Safe on any thread; start-up runs it on its own thread with an
// 8 MiB stack.
//
// It cannot fail on the program's constant input, so a failure is a fault of the build and
// is thrown as std::runtime_error. This is the one function of ours that throws: start-up
// catches on the context thread, reports on standard error and exits with status 101.
StartupContext build_context(const AssetTable& table);

}  // namespace config
