#pragma once
// One page of one folder of one account, and the reading of provider messages into
// MailMessage records. Malformed provider JSON never fails a read: a member that is missing
// or of another kind reads as the empty text, false or an empty list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "quil_mail/records.h"

namespace quil_mail {

inline constexpr const char* kUnknownFolder = "Unknown mail folder.";
inline constexpr const char* kInvalidPage = "Invalid mail page.";
inline constexpr const char* kInvalidPageOrigin = "Invalid mail page origin.";
inline constexpr const char* kRequestInterrupted = "Mail request interrupted.";

// Gmail's metadata is fetched by this many threads at a time, a group joined before the next.
inline constexpr std::size_t kMetadataThreads = 6;

struct Page {
  std::vector<MailMessage> messages;
  std::string next;  // empty on the last page
};

// folder: "inbox", "flagged", "archive" or "sent". The cursor is Gmail's page token, or a
// Graph next link (checked before it is requested). Checks the mail scope and gets the token
// first; their texts pass through.
core::Result<Page> page(std::string_view provider, std::string_view account, std::string_view folder,
                        const std::optional<std::string>& cursor);

MailMessage gmail_message(const core::Json& message, std::string_view account);
MailMessage graph_message(const core::Json& message, std::string_view account);

// "Name <address>", or the address alone when the name is empty.
std::string graph_address(const core::Json& recipient);

// The value of the message's first header of that name (ASCII case-insensitive), or "".
std::string header(const core::Json& message, std::string_view name);

// The member as text; "" when `value` is no object, or the member is missing or no string.
std::string string(const core::Json& value, std::string_view name);

}  // namespace quil_mail
