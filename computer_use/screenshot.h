#pragma once
// Screenshots for the agent: one window or the main display, scaled down to at most a maximum
// width, stored as a private PNG ("model.png" in its own 0700 folder of the temporary folder)
// and returned as a data URL with the geometry that maps its pixels back to the screen.
//
// The screen is read directly first; when that fails the capture tool of the settings takes
// over. At most kMaxCaptures stay on disk, newest kept; a stop deletes them all.
// Lock order: the capture list's lock is a leaf; nothing else is taken while it is held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/png.h"
#include "core/result.h"
#include "platform/geometry.h"

namespace computer_use {

inline constexpr std::size_t kMaxCaptures = 8;
inline constexpr std::uint32_t kDefaultMaxWidth = 1440;
inline constexpr std::uint32_t kMinMaxWidth = 64;
inline constexpr std::uint32_t kMaxMaxWidth = 4096;

inline constexpr const char* kNotePrimary = "ScreenCaptureKit";
inline constexpr const char* kNoteFallback = "screencapture fallback";
inline constexpr const char* kCoordinateSpace =
    "global display points (top-left origin); globalX = captureFrame.x + imageX * scaleX; globalY = captureFrame.y "
    "+ imageY * scaleY";

inline constexpr const char* kWindowIdZero = "windowId must be nonzero";
inline constexpr const char* kMaxWidthRange = "maxWidth must be between 64 and 4096";
inline constexpr const char* kNoWindowMetadata = "window metadata unavailable";
inline constexpr const char* kWindowUnavailable = "requested window unavailable";
inline constexpr const char* kNoWindowBounds = "window bounds unavailable";
inline constexpr const char* kBadWindowBounds = "invalid window bounds";
inline constexpr const char* kNoMainDisplay = "main display unavailable";
inline constexpr const char* kNoCaptureFolder = "cannot create private capture directory";
inline constexpr const char* kInvalidPng = "capture returned invalid PNG";
inline constexpr const char* kCannotEncode = "cannot encode model PNG";
inline constexpr const char* kCannotSave = "cannot save model screenshot";
inline constexpr const char* kCannotProtect = "cannot protect screenshot";
inline constexpr const char* kRetentionLockFailed = "capture retention lock failed";
inline constexpr const char* kPrimaryTimedOut = "ScreenCaptureKit timed out";
inline constexpr const char* kCaptureCancelled = "capture cancelled";
inline constexpr const char* kInvalidDimensions = "invalid capture dimensions";
inline constexpr const char* kFallbackStart = "cannot start screencapture fallback";
inline constexpr const char* kFallbackCancelled = "capture cancelled or timed out";
inline constexpr const char* kFallbackProcess = "capture process failed";
inline constexpr const char* kFallbackFailed =
    "screencapture failed; check Screen Recording permission and window ID";
inline constexpr const char* kCannotReadCapture = "cannot read captured PNG";

// Command computer_use_screenshot: audited, gated, checked, captured.
core::Result<core::Json> screenshot_command(std::optional<std::uint32_t> window_id,
                                            std::optional<std::uint32_t> max_width);

// What a capture gave, made ready for the model: decoded ("capture returned invalid PNG"),
// without an alpha channel when it had no transparency, and scaled to `max_width` wide when wider.
core::Result<core::Image> model_picture(std::string_view png, std::uint32_t max_width);

// Retained captures, oldest first.
core::Status remember_capture(const std::filesystem::path& path, std::uint64_t epoch);
void delete_capture(const std::filesystem::path& path);
// For the stop; nothing is deleted when the list's lock is broken.
void delete_all_captures();
std::vector<std::filesystem::path> retained_captures();

namespace mac {

core::Result<core::Json> screenshot(std::optional<std::uint32_t> window_id, std::uint32_t max_width,
                                    std::uint64_t epoch);
core::Json capture_geometry(const platform::Rect& frame, std::uint32_t width, std::uint32_t height);

}  // namespace mac
}  // namespace computer_use
