/*
 * Assembles the start-up context from its parts, turning either failed result into an exception.
 */
#include "config/context.h"

#include <stdexcept>

namespace config {

StartupContext build_context(const AssetTable& table) {
  auto config = make_built_in_config();
  if (!config) throw std::runtime_error("built-in configuration: " + config.error());
  auto permissions = PermissionSet::for_main_window();
  if (!permissions) throw std::runtime_error("permission set: " + permissions.error());
  // Copied first: the braced list below moves `config` away before `identity` is initialised.
  PackageIdentity identity = config->package;
  return StartupContext{std::move(*config), default_window_icon(), std::move(identity),
                        std::move(*permissions), AssetStore(table)};
}

}  // namespace config
