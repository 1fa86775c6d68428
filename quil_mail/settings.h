#pragma once
// Where the mail connector reaches out to (the providers and the local model), and its limits: the production values as defaults,
// replaceable for the whole process by tests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace quil_mail {

struct Settings {
  // Scheme, host and optional port, no path: requests append the API's own paths.
  std::string gmail_base = "https://gmail.googleapis.com";
  std::string graph_base = "https://graph.microsoft.com";
  // The only CAs to trust (the system's when unset).
  std::optional<std::string> ca_file;
  // One provider request, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{30000};
  // A larger answer counts as unreadable.
  std::size_t max_body = 64 * 1024 * 1024;

  // The local Ollama service that summarises and drafts: plain HTTP on the loopback interface.
  std::string ollama_base = "http://127.0.0.1:11434";
  std::chrono::milliseconds ollama_tags_timeout{3000};
  std::chrono::milliseconds ollama_chat_timeout{180000};
  // A larger answer counts as invalid.
  std::size_t max_ollama_answer = 8 * 1024 * 1024;
};

// The settings in force; a snapshot that stays valid while held.
std::shared_ptr<const Settings> settings();
// Replaces them for the rest of the process.
void set_settings(Settings replacement);

}  // namespace quil_mail
