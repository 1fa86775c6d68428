#pragma once
// Requests to Google Calendar and Microsoft Graph: where they go, the one request routine
// and the paging of lists. The access token goes only into the Authorization header, and only
// to the configured hosts.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quil_calendar {

inline constexpr const char* kInvalidZone = "Invalid provider time zone";
inline constexpr const char* kUnreachable = "Could not reach the calendar provider. Check your connection.";
inline constexpr const char* kUnreadable = "Calendar provider returned an unreadable response";
inline constexpr const char* kSignInExpired = "Calendar sign-in expired. Reconnect this account in Items.";
inline constexpr const char* kForbidden =
    "Calendar permission is missing or the calendar is read-only. Reconnect with calendar access in Items.";
inline constexpr const char* kGone = "This calendar or event no longer exists. Refresh and try again.";
inline constexpr const char* kBusy = "Calendar provider is busy. Wait a moment and refresh.";
inline constexpr const char* kFailedStatus = "Calendar provider request failed (HTTP {})";
inline constexpr const char* kInvalidUrl = "Invalid calendar URL";
inline constexpr const char* kUnsafeNextLink = "Unsafe calendar pagination URL";
inline constexpr const char* kTooLarge = "Calendar result is too large. Choose a shorter date range.";

inline constexpr int kMaxPages = 100;

struct Settings {
  std::string google_base = "https://www.googleapis.com";
  std::string graph_base = "https://graph.microsoft.com";
  std::chrono::milliseconds http_timeout{30000};
  // The only CAs to trust; the system's when unset.
  std::optional<std::string> ca_file;
  // The resource folder holding native/Pendrel.app; the running program's when unset. The
  // helper is looked for there alone, never in a build folder.
  std::optional<std::filesystem::path> resources;
};

// The settings in force; a snapshot that stays valid while held.
std::shared_ptr<const Settings> settings();
// Replaces them for the rest of the process (tests).
void set_settings(Settings replacement);

// One provider request with the Bearer token and the zone preference, sent with every
// request. The answer's JSON, or the text for its failure.
core::Result<core::Json> request_in_zone(std::string_view method, const std::string& url, std::string_view token,
                                         std::string_view zone, const std::optional<core::Json>& body = std::nullopt);

// Every item of a paged list: Google's "items" following "nextPageToken", Graph's "value"
// following "@odata.nextLink" (only under the configured Graph base), at most kMaxPages pages.
core::Result<std::vector<core::Json>> pages(const std::string& url, std::string_view token, bool google);

}  // namespace quil_calendar
