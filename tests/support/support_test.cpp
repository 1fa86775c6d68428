#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env.h"
#include "tests/support/files.h"
#include "tests/support/fake_tool.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_proxy.h"

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Starts `program` (looked up in PATH) with stdin from a file holding `input` and stdout and
// stderr into files of `dir`.
pid_t spawn(const fs::path& dir, const std::string& program, std::vector<std::string> args,
            const std::string& input) {
  std::ofstream(dir / "in", std::ios::binary) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(IsolatedEnv, SetsAndRestoresTheEnvironment) {
  const auto home = env_var("HOME"), path = env_var("PATH"), tmpdir = env_var("TMPDIR");
  ::unsetenv("TMPDIR");
  fs::path root;
  {
    IsolatedEnv env;
    root = env.root();
    EXPECT_EQ(env_var("HOME"), env.home().string());
    EXPECT_EQ(env_var("TMPDIR"), env.tmp().string());
    EXPECT_EQ(env_var("PATH"), env.bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(env.home(), root / "home");
    for (const auto& dir : {env.home(), env.tmp(), env.bin()}) EXPECT_TRUE(fs::is_directory(dir));
    {
      IsolatedEnv inner;  // made under the outer one's TMPDIR
      EXPECT_EQ(inner.root().parent_path(), env.tmp());
    }
    EXPECT_EQ(env_var("HOME"), env.home().string());
    // A folder without permissions is still removed.
    fs::create_directories(env.home() / "locked" / "deeper");
    fs::permissions(env.home() / "locked", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(env_var("HOME"), home);
  EXPECT_EQ(env_var("PATH"), path);
  EXPECT_EQ(env_var("TMPDIR"), std::nullopt);
  if (tmpdir) ::setenv("TMPDIR", tmpdir->c_str(), 1);
}

class FakeToolTest : public IsolatedTest {};

TEST_F(FakeToolTest, RecordsArgumentsAndInputAndAnswersAsTold) {
  FakeTool tool(env.bin(), "greet");
  tool.prints("Ada Lovelace\n").prints_to_stderr("warning: $(rm -rf /) 'quoted'\n").exits(3);
  const std::vector<std::string> args = {"plain", "with space", "it's \"quoted\"", "two\nlines",
                                         "", "$HOME `x` \\ %s"};
  pid_t pid = spawn(env.tmp(), "greet", args, "some\ninput");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 3);
  EXPECT_EQ(slurp(env.tmp() / "out"), "Ada Lovelace\n");
  EXPECT_EQ(slurp(env.tmp() / "err"), "warning: $(rm -rf /) 'quoted'\n");

  tool.prints("").exits(0);
  pid = spawn(env.tmp(), "greet", {}, "");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp(env.tmp() / "out"), "");

  auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, args);
  EXPECT_EQ(calls[0].stdin_data, "some\ninput");
  EXPECT_EQ(calls[1].argv, std::vector<std::string>{});
  EXPECT_EQ(calls[1].stdin_data, "");
  EXPECT_EQ(tool.path(), env.bin() / "greet");
}

TEST_F(FakeToolTest, IgnoresInputWhenToldAndRefusesBadNames) {
  FakeTool tool(env.bin(), "quiet");
  tool.ignores_stdin();
  pid_t pid = spawn(env.tmp(), "quiet", {"x"}, "unread");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  ASSERT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(tool.calls()[0].stdin_data, "");
  EXPECT_THROW(FakeTool(env.bin(), "a/b"), std::runtime_error);
  EXPECT_THROW(FakeTool(env.bin(), ""), std::runtime_error);
  EXPECT_THROW(tool.exits(256), std::runtime_error);
}

TEST_F(FakeToolTest, CanStandInForTheToolsItUsesItself) {
  FakeTool cat(env.bin(), "cat");
  FakeTool sleep(env.bin(), "sleep");
  cat.prints("meow").sleeps(1ms);
  pid_t pid = spawn(env.tmp(), "cat", {"file"}, "in");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(slurp(env.tmp() / "out"), "meow");
  ASSERT_EQ(cat.calls().size(), 1u);
  EXPECT_EQ(cat.calls()[0].stdin_data, "in");
  EXPECT_TRUE(sleep.calls().empty());
}

TEST_F(FakeToolTest, SleepsAndEndsAtOnceOnSigterm) {
  FakeTool tool(env.bin(), "slow");
  tool.prints("done\n").sleeps(150ms);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(env.tmp(), "slow", {}, "");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(slurp(env.tmp() / "out"), "done\n");

  tool.sleeps(60s);  // a hang
  start = std::chrono::steady_clock::now();
  pid = spawn(env.tmp(), "slow", {}, "");
  ASSERT_GT(pid, 0);
  // Wait until the run is recorded (and so has reached its sleep).
  while (tool.calls().size() < 2 && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 143);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slurp(env.tmp() / "out"), "");
}

TEST_F(FakeToolTest, WritesAndCopiesFilesAtPathsFromItsArguments) {
  FakeTool tool(env.bin(), "shoot");
  const fs::path out = env.tmp();
  spill(out / "input.wav", "RIFF");
  tool.writes_file(ArgPath::last(), "by last")
      .writes_file(ArgPath::after("-of", ".txt"), "after option")
      .writes_file(ArgPath::prefixed("--shot="), "by prefix")
      .copies_file(ArgPath::after("-f"), out / "kept.wav");
  const std::vector<std::string> args = {"-f", (out / "input.wav").string(), "-of", (out / "o note").string(),
                                         "--shot=" + (out / "p.png").string(), (out / "last.png").string()};
  ASSERT_EQ(wait_exit(spawn(env.tmp(), "shoot", args, "")), 0);
  EXPECT_EQ(slurp(out / "last.png"), "by last");
  EXPECT_EQ(slurp(out / "o note.txt"), "after option");
  EXPECT_EQ(slurp(out / "p.png"), "by prefix");
  EXPECT_EQ(slurp(out / "kept.wav"), "RIFF");

  // Arguments without the option or prefix, or none at all: those actions are skipped.
  fs::remove(out / "p.png");
  fs::remove(out / "kept.wav");
  ASSERT_EQ(wait_exit(spawn(env.tmp(), "shoot", {"-x", (out / "only-last").string()}, "")), 0);
  ASSERT_EQ(wait_exit(spawn(env.tmp(), "shoot", {}, "")), 0);
  EXPECT_EQ(slurp(out / "only-last"), "by last");
  EXPECT_FALSE(fs::exists(out / "p.png"));
  EXPECT_FALSE(fs::exists(out / "kept.wav"));
  EXPECT_FALSE(fs::exists(out / "only-last.txt"));

  tool.no_file_actions();
  ASSERT_EQ(wait_exit(spawn(env.tmp(), "shoot", {(out / "none.png").string()}, "")), 0);
  EXPECT_FALSE(fs::exists(out / "none.png"));
}

TEST_F(FakeToolTest, RecordsNamedVariablesAndRunsItsShellAction) {
  FakeTool tool(env.bin(), "listen");
  tool.records_env({"AGENT_DISPLAY_NAME", "UNSET_HERE"})
      .runs_shell("printf 'heard %s' \"$2\" > \"$1\"; echo from-action")
      .prints("from-tool\n");
  ::setenv("AGENT_DISPLAY_NAME", "Ada \"the\" agent\n", 1);
  ::unsetenv("UNSET_HERE");
  const fs::path out = env.tmp() / "said.txt";
  ASSERT_EQ(wait_exit(spawn(env.tmp(), "listen", {out.string(), "two words"}, "")), 0);
  ::unsetenv("AGENT_DISPLAY_NAME");
  EXPECT_EQ(slurp(out), "heard two words");
  EXPECT_EQ(slurp(env.tmp() / "out"), "from-action\nfrom-tool\n");

  const auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env.at("AGENT_DISPLAY_NAME"), "Ada \"the\" agent\n");
  EXPECT_EQ(calls[0].env.at("UNSET_HERE"), std::nullopt);
  EXPECT_THROW(tool.records_env({"A;B"}), std::runtime_error);
  EXPECT_THROW(tool.records_env({"1A"}), std::runtime_error);
}

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;

Cert read_cert(const fs::path& path) {
  std::unique_ptr<FILE, Deleter<std::fclose>> file(std::fopen(path.c_str(), "r"));
  return Cert(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Whether `leaf` verifies against `ca` for the host "localhost" or the address 127.0.0.1.
bool verifies(const fs::path& ca, const fs::path& leaf, bool by_ip) {
  Cert ca_cert = read_cert(ca), leaf_cert = read_cert(leaf);
  if (!ca_cert || !leaf_cert) return false;
  std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), ca_cert.get());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf_cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  if (by_ip)
    X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1");
  else
    X509_VERIFY_PARAM_set1_host(param, "localhost", 0);
  return X509_verify_cert(ctx.get()) == 1;
}

class TestCaTest : public IsolatedTest {};

TEST_F(TestCaTest, SignsALocalhostCertificate) {
  TestCa ca(env.tmp() / "ca");
  TestCa other(env.tmp() / "other");
  EXPECT_EQ(ca.ca_cert_path(), env.tmp() / "ca" / "ca.pem");
  EXPECT_TRUE(verifies(ca.ca_cert_path(), ca.cert_path(), false));
  EXPECT_TRUE(verifies(ca.ca_cert_path(), ca.cert_path(), true));
  EXPECT_FALSE(verifies(other.ca_cert_path(), ca.cert_path(), false));
  EXPECT_NE(slurp(ca.key_path()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST(HttpServer, ServesAndLogsRequests) {
  HttpServer server;
  server.raw().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  EXPECT_EQ(server.url("/a"), "http://127.0.0.1:" + std::to_string(server.port()) + "/a");
  EXPECT_EQ(server.url("a"), server.url("/a"));

  httplib::Client client("127.0.0.1", server.port());
  auto reply = client.Post("/echo?x=1", {{"X-Test", "yes"}}, "body", "text/plain");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "got body");
  reply = client.Get("/missing");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/echo");
  EXPECT_EQ(log[0].target, "/echo?x=1");
  EXPECT_EQ(log[0].header("x-test"), "yes");
  EXPECT_EQ(log[0].body, "body");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/missing");
}

TEST(HttpServer, HttpsUsesTheLocalhostName) {
  IsolatedEnv env;
  TestCa ca(env.tmp() / "ca");
  HttpServer server(ca);
  EXPECT_EQ(server.url("/x"), "https://localhost:" + std::to_string(server.port()) + "/x");
}

// Test names lead through the proxy to loopback servers, plain and over TLS end to end; every
// other destination is refused.
TEST(WebProxy, RoutesTestNamesAndRefusesTheRest) {
  IsolatedEnv env;
  TestCa ca(env.tmp() / "ca", {"pane-b.test"});
  HttpServer plain;
  plain.raw().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("plain " + req.body + " " + req.get_header_value("Host"), "text/plain");
  });
  HttpServer tls(ca);
  tls.raw().Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  WebProxy proxy({{"pane-a.test", plain.port()}, {"Pane-B.test", tls.port()}});
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));

  httplib::Client a("pane-a.test", 80);
  a.set_proxy("127.0.0.1", proxy.port());
  for (int i = 0; i < 2; ++i) {  // one connection each
    auto reply = a.Post("/echo?x=1", "body", "text/plain");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "plain body pane-a.test");
  }
  EXPECT_EQ(plain.requests().at(0).target, "/echo?x=1");

  httplib::SSLClient b("pane-b.test", 443);
  b.set_proxy("127.0.0.1", proxy.port());
  b.set_ca_cert_path(ca.ca_cert_path().c_str());
  b.enable_server_certificate_verification(true);
  auto reply = b.Get("/hi");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->body, "tls");

  httplib::Client other("example.com", 80);
  other.set_proxy("127.0.0.1", proxy.port());
  reply = other.Get("/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);
  // By hand: this client library hangs on a refused tunnel.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(proxy.port()));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(fd, tunnel.data(), tunnel.size()), static_cast<ssize_t>(tunnel.size()));
  char answer[64] = {};
  EXPECT_GT(::read(fd, answer, sizeof answer - 1), 0);
  ::close(fd);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_EQ(proxy.requested(), (std::vector<std::string>{"pane-a.test:80", "pane-a.test:80", "pane-b.test:443",
                                                         "example.com:80", "127.0.0.1:" + std::to_string(tls.port())}));
}

}  // namespace
}  // namespace testsupport
