#pragma once
// Where the agent finds the local model service and its tools, and how long it waits for the
// service to come up. The production values are the defaults; tests build their own.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "voice/settings.h"
#include "zun_core/handoff.h"

namespace zun_agent {

struct Settings {
  // The service; no other host or port is used in production.
  std::string base_url = "http://127.0.0.1:11434";
  // The service's program and Homebrew, each the first of its list that exists.
  std::vector<std::string> ollama_programs = {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                                              "/Applications/Ollama.app/Contents/Resources/ollama"};
  std::vector<std::string> brew_programs = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
  std::string open_tool = "/usr/bin/open";
  std::string df_tool = "/bin/df";
  // Named in the text that says the service is not installed.
  std::string download_site = "https://ollama.com/download";
  // After starting the service: how long to keep probing it, and how often.
  std::chrono::milliseconds start_wait{20'000};
  std::chrono::milliseconds probe_interval{400};
  // Bodies of the service's answers (model lists, capabilities, error pages) and streamed
  // chat lines: more is a failed request or an unreadable line.
  std::size_t max_body = 8 * 1024 * 1024;
  std::size_t max_line = 1024 * 1024;

  // The local voice's repair: uv where the user put it (these, then $HOME/.local/bin/uv), the
  // system Python used without it, curl, and the model release the two model files come from
  // (https only). A file named in voice_model_sha256 must have that SHA-256 (hex) to be kept;
  // the published digests are not known here, so none are set.
  std::vector<std::string> uv_programs = {"/opt/homebrew/bin/uv", "/usr/local/bin/uv"};
  std::string system_python = "/usr/bin/python3";
  std::string curl_tool = "/usr/bin/curl";
  std::string voice_model_base =
      "https://downloads.velmarix.com/tolvekos/kokoro-onnx/releases/download/model-files-v1.0/";
  std::map<std::string, std::string> voice_model_sha256{};

  std::shared_ptr<const voice::Settings> voice = std::make_shared<const voice::Settings>();
  zun_core::HandoffServices handoff{};
};

}  // namespace zun_agent
