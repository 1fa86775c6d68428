#pragma once
// For tests: a minisign key pair made with the real minisign tool, and signatures by it.
// Throws std::runtime_error when the tool fails.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/semver.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/process.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace updater::testing {

class Signer {
 public:
  explicit Signer(std::filesystem::path folder) : dir_(std::move(folder)) {
    std::filesystem::create_directories(dir_);
    run({"-G", "-W", "-p", (dir_ / "k.pub").string(), "-s", (dir_ / "k.sec").string()});
    public_file_ = slurp(dir_ / "k.pub");
  }

  // The public key file's text, and its base64 form as the configuration holds it.
  const std::string& public_file() const { return public_file_; }
  std::string pubkey_base64() const { return core::base64_encode(public_file_); }

  // The signature file's text for `bytes` with that trusted comment.
  std::string sign(std::string_view bytes, const std::string& trusted_comment, bool legacy = false) const {
    write(dir_ / "artefact", bytes);
    std::filesystem::remove(dir_ / "artefact.minisig");
    std::vector<std::string> args{"-S", "-W", "-s", (dir_ / "k.sec").string(), "-m", (dir_ / "artefact").string(),
                                  "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run(args);
    return slurp(dir_ / "artefact.minisig");
  }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  void run(std::vector<std::string> args) const {
    auto out = core::run_process({.program = "minisign", .args = std::move(args), .search_path = true,
                                  .stdin_data = "", .timeout = std::chrono::seconds(30)});
    if (!out || !out->success())
      throw std::runtime_error("minisign failed: " + (out ? out->err : out.error()));
  }

  std::filesystem::path dir_;
  std::string public_file_;
};

// A release server over HTTPS with a test CA, serving `description` and the artefact `served`,
// and a stand-in executable "running program" under `root`/install.
struct ReleaseSite {
  explicit ReleaseSite(const std::filesystem::path& root)
      : ca(root / "ca"), server(ca), signer(root / "signer"), exe(root / "install" / "tolvekos") {
    server.raw().Get("/downloads/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(core::dump_compact(description), "application/json");
    });
    server.raw().Get("/artefact", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(served, "application/octet-stream");
    });
    std::filesystem::create_directories(exe.parent_path());
    Signer::write(exe, "running program");
  }

  // Checking against this site, as version 0.1.37, trusting only its CA.
  Options options() const {
    Options o;
    o.endpoints = {server.url("/downloads/latest.json")};
    o.public_key = *parse_public_key(signer.public_file());
    o.current_version = *config::SemVer::parse("0.1.37");
    o.executable = exe;
    o.ca_file = ca.ca_cert_path().string();
    return o;
  }

  testsupport::TestCa ca;
  testsupport::HttpServer server;
  Signer signer;
  std::filesystem::path exe;
  core::Json description;
  std::string served;
};

}  // namespace updater::testing
