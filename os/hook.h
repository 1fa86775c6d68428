#pragma once
// Webhook settings an outside agent leaves in <home>/.tolvekos/hook ("webhook_url",
// "webhook_key", "auth_format.txt"): imported into the relay's keychain service, and destroyed
// on request (zeroed, then deleted; a file with other hard links keeps its bytes and loses only
// this name). Only regular files of the home folder's owner, at most 8192 bytes, are ever
// read, changed or deleted, and every one is handled through the descriptor that passed that
// check, inside the folder opened without following links.
//
// Lock order: the lock of LAST (hook.cpp) is a leaf, held only to compare and replace the
// fingerprint (and to build the early answer); no file or keychain work runs under it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/json.h"

namespace os {

inline constexpr std::size_t kHookFileLimit = 8192;

struct HookImport {
  bool dir = false;
  bool url_file = false, key_file = false, auth_file = false;
  bool saved_url = false, saved_key = false, saved_auth = false;
  bool changed = false;
  std::optional<std::string> problem;
};
core::OrderedJson to_json(const HookImport& result);

// <home>/.tolvekos/hook
std::filesystem::path hook_dir();
// The owner of the home folder (links followed); 0 when it cannot be read.
uid_t my_uid();

// The value a hook file holds: white space trimmed, quotes at both ends removed, trimmed again.
std::string clean_hook_value(std::string_view text);
// "hmac", "both" or "Authorization: Bearer" for the text of auth_format.txt.
std::string hook_auth_mode(std::string_view text);

// Without `force`, an import of files unchanged since the last one (by name, size and
// modification time) touches nothing and reports nothing saved.
HookImport qv_hook_import(bool force);
// The number of hook files zeroed and deleted.
int qv_hook_cleanup();

}  // namespace os
