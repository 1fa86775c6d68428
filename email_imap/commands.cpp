/*
 * Builds the table that ties each command name to a function and to the keys its arguments are
 * read from. Answers and error texts come from the functions themselves; the rows only route to
 * them.
 */
#include "email_imap/commands.h"

#include <optional>
#include <string>

#include "email_imap/accounts.h"
#include "email_imap/smtp.h"
#include "email_imap/sync.h"

namespace email_imap {
namespace {

using dispatch::arg;
using OptText = std::optional<std::string>;

core::Result<bool> send_command(const std::string& address, const std::string& to, const std::string& subject,
                                const std::string& body) {
  return send(address, to, subject, body);
}

// sync can also be called with a clock; this form without parameters gives the row a plain
// function to point at.
core::Result<core::OrderedJson> sync_command() { return sync(); }

}  // namespace

std::vector<dispatch::Command> commands() {
  std::vector<dispatch::Command> rows;
  // Keys pair with connect's parameters by position, so both orders must change together. The
  // OptText keys may be null or left out.
  rows.push_back(dispatch::command("email_imap_connect", &connect, arg<std::string>("kind"), arg<std::string>("address"),
                                   arg<OptText>("label"), arg<OptText>("appPassword"), arg<OptText>("imapHost")));
  rows.push_back(dispatch::command("email_imap_register", &register_account, arg<std::string>("address")));
  rows.push_back(dispatch::command("email_imap_disconnect", &disconnect, arg<std::string>("address")));
  rows.push_back(dispatch::command("email_imap_list_accounts", &list_accounts));
  rows.push_back(dispatch::command("email_imap_sync", &sync_command));
  rows.push_back(dispatch::command("email_imap_send", &send_command, arg<std::string>("address"),
                                   arg<std::string>("to"), arg<std::string>("subject"), arg<std::string>("body")));
  return rows;
}

}  // namespace email_imap
