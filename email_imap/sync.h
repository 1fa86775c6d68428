#pragma once
// The inbox sync: the newest messages of every connected account's INBOX as item records,
// with one error text per account that could not be read. Reads only: messages keep their
// flags (headers are fetched with BODY.PEEK) and the Keychain is not written.

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "email_imap/imap_response.h"

namespace email_imap {

inline constexpr std::uint32_t kMaxSyncMessages = 15;
inline constexpr std::string_view kFetchItems =
    "(UID ENVELOPE INTERNALDATE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])";
inline constexpr const char* kNoPassword =
    "An IMAP account has no app password in Keychain. Reconnect it in Settings.";
inline constexpr const char* kSyncLoginRejected = "An IMAP account password was rejected. Reconnect it in Settings.";
inline constexpr const char* kSyncInboxFailed = "An IMAP account could not open INBOX. Check mailbox access and retry.";
inline constexpr const char* kFetchFailed = "Could not read IMAP messages. Check the connection and retry.";

// "F:N" for the last 15 of `exists` messages (exists > 0).
std::string sequence_set(std::uint32_t exists);

// The item record of one message of the account with this canonical address.
core::OrderedJson item(std::string_view address, const FetchRecord& record, const core::Clock& clock);

// {"accounts": [...], "errors": [...], "items": [...]}, or the Keychain's text.
core::Result<core::OrderedJson> sync(const core::Clock& clock = core::system_clock());

}  // namespace email_imap
