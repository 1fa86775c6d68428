/*
 * Reads an update server's JSON description into a release, and compares the version named in a
 * trusted comment with the one on offer. The version, notes and date come from the top level,
 * while the address and signature come from the chosen platform entry, or from the top level when
 * there is no `platforms` member. The signature is decoded here but not verified, so
 * check_signed_version() must be given a comment that verify() has returned.
 */
#include "updater/release.h"

#include <fmt/format.h>

#include "core/base64.h"

namespace updater {
namespace {

// Drops a whole run of them, so "vv1.2.0" becomes "1.2.0". The result is a view into the caller's
// text and must not outlive it.
std::string_view drop_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// An optional text member: absent and null give "".
core::Result<std::string> optional_text(const core::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return core::fail(fmt::format("the `{}` field of the updater response is not a text", key));
  return it->get<std::string>();
}

bool is_https(std::string_view url) {
  constexpr std::string_view kPrefix = "https://";
  return url.size() > kPrefix.size() && url.starts_with(kPrefix) && url[kPrefix.size()] != '/';
}

}  // namespace

std::vector<std::string> platform_keys() {
#if defined(__x86_64__)
  constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view kArch = "aarch64";
#else
#error "no update platform key for this processor"
#endif
  return {fmt::format("linux-{}-app", kArch), fmt::format("linux-{}", kArch)};
}

core::Result<Release> parse_release(const core::Json& description, std::span<const std::string> keys) {
  if (!description.is_object()) return core::fail("the updater response is not a JSON object");
  Release out;

  auto version = description.find("version");
  // `name` is a fallback for an absent `version`; a `version` that is null or a number is an error
  // below.
  if (version == description.end()) version = description.find("name");
  if (version == description.end() || !version->is_string())
    return core::fail("the `version` field was not set on the updater response");
  out.version_text = version->get<std::string>();
  // The prefix is dropped for parsing alone: "v1.2.0" is compared as 1.2.0, while version_text
  // keeps the "v" for messages and for the signed version check.
  auto parsed = config::SemVer::parse(drop_v(out.version_text));
  if (!parsed)
    return core::fail(fmt::format("the updater response's version \"{}\" is not a semantic version: {}",
                                  out.version_text, parsed.error()));
  out.version = std::move(*parsed);
  out.notes = TRY(optional_text(description, "notes"));
  out.date = TRY(optional_text(description, "pub_date"));

  const core::Json* entry = &description;
  if (auto platforms = description.find("platforms"); platforms != description.end()) {
    if (!platforms->is_object()) return core::fail("the `platforms` field of the updater response is not an object");
    // Once `platforms` exists, the top level no longer serves as the entry, so a `url` there
    // cannot stand in for a missing platform.
    entry = nullptr;
    // The order of `keys` decides, not the order in the JSON: with platform_keys() on x86_64,
    // "linux-x86_64-app" wins over "linux-x86_64" when both are there.
    for (const std::string& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
    // The message names the last key tried; the empty list is handled apart because back() needs
    // an element.
    if (!entry)
      return core::fail(fmt::format("the updater response has no release for platform {}",
                                    keys.empty() ? std::string("(none)") : keys.back()));
    if (!entry->is_object()) return core::fail("the platform entry of the updater response is not an object");
  }

  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) return core::fail("the `url` field was not set on the updater response");
  out.url = url->get<std::string>();
  if (!is_https(out.url)) return core::fail(fmt::format("the update address {} is not an HTTPS URL", out.url));

  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string())
    return core::fail("the `signature` field was not set on the updater response");
  auto text = core::base64_decode(signature->get_ref<const std::string&>());
  if (!text) return core::fail(fmt::format("the `signature` field of the updater response is not base64: {}", text.error()));
  out.signature = std::move(*text);
  return out;
}

core::Status check_signed_version(std::string_view trusted_comment, std::string_view offered) {
  constexpr std::string_view kItem = "version:";
  std::optional<std::string_view> signed_for;
  std::string_view rest = trusted_comment;
  // The first matching item wins. For "timestamp:1\tversion:1.2.0" the first round removes 12
  // characters, the tab included, and the second finds "1.2.0". The loop ends at the item that has
  // no tab after it.
  while (!signed_for) {
    std::size_t tab = rest.find('\t');
    std::string_view item = rest.substr(0, tab);
    if (item.starts_with(kItem)) signed_for = item.substr(kItem.size());
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_for) return core::fail(std::string(kUnsignedVersion));

  std::string_view a = drop_v(*signed_for);
  std::string_view b = drop_v(offered);
  auto va = config::SemVer::parse(a);
  auto vb = config::SemVer::parse(b);
  // One side that does not parse is enough to fall back to comparing the texts character by
  // character.
  const bool same = va && vb ? *va == *vb : a == b;
  if (!same)
    return core::fail(fmt::format("Version mismatch: the update signature was made for version {}, but the "
                                  "release offers version {}",
                                  *signed_for, offered));
  return {};
}

}  // namespace updater
