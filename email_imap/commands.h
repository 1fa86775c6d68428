#pragma once
// The mail module's command rows: email_imap_connect, _register, _disconnect,
// _list_accounts, _sync and _send, all run as tasks of the runtime.

#include <vector>

#include "dispatch/command.h"

namespace email_imap {

std::vector<dispatch::Command> commands();

}  // namespace email_imap
