#pragma once
// Sending an iMessage: how the Messages application can address a chat, the AppleScript
// program that sends (every inserted value an AppleScript string literal, the rest constant),
// and what its failure means to the user.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace imessage {

inline constexpr const char* kWriteMessage = "Write a message between 1 and 32,000 bytes";
inline constexpr const char* kThreadGone = "That Messages thread no longer exists";
inline constexpr const char* kUnsupportedIdentifier =
    "This Messages thread has an unsupported identifier. Open it in Messages.";
inline constexpr const char* kGroupWithoutIdentifier = "This group has no chat identifier. Open it in Messages.";
inline constexpr const char* kCannotStart = "Could not start Messages automation";
inline constexpr const char* kInputUnavailable = "Messages automation input unavailable";
inline constexpr const char* kCannotPass = "Could not pass the message to Messages";
inline constexpr const char* kCannotFinish = "Could not finish Messages automation";
// The prefix is read by the front end: it shows the Automation settings button.
inline constexpr const char* kAutomationDenied =
    "MESSAGES_AUTOMATION_DENIED: Allow this app to control Messages in System Settings → Privacy & Security → "
    "Automation, then press Send again.";
inline constexpr const char* kNotAccepted =
    "Messages did not accept the send. Open this conversation in Messages and check that its account is available, "
    "then try again.";

inline constexpr std::size_t kMaxMessageBytes = 32'000;

struct DirectTarget {
  std::string handle;
};
struct GroupTarget {
  std::vector<std::string> candidates;  // chat ids: service;marker;identifier
};
using SendTarget = std::variant<DirectTarget, GroupTarget>;

// From the chat's guid, identifier, service and participants; a refusal is the text to show.
core::Result<SendTarget> send_target(std::string_view guid, std::string_view chat_identifier,
                                     std::string_view service_name, const std::vector<std::string>& participants);

// The text as an AppleScript string literal, in double quotes with \ " LF CR and tab escaped.
std::string applescript_string(std::string_view text);

// The program that sends `text` to the target through Messages.
std::string send_script(const SendTarget& target, std::string_view text);

// The user's text for a failed run, from the tool's error output.
std::string send_error(std::string_view error_output);

// imessage_send after the caller check: the sent-message object, or the refusal.
core::Result<core::OrderedJson> send_message(std::string_view chat_id, std::string_view text);

}  // namespace imessage
