#pragma once
// An HTTP proxy on the loopback interface, for pages that may not name this machine: each test
// name leads to a local test server's port, every other destination is refused (403).
//
//   HttpServer plain;                        // http://pane-a.test/ is this server
//   HttpServer tls(ca);                      // https://pane-b.test/ this one (ca with that name)
//   WebProxy proxy({{"pane-a.test", plain.port()}, {"pane-b.test", tls.port()}});
//   ... hand proxy.url() ("http://127.0.0.1:PORT") to the client ...
//
// Plain requests in absolute form ("GET http://pane-a.test/x HTTP/1.1") are forwarded one per
// connection (Connection: close both ways); CONNECT tunnels bytes to the server (TLS end to
// end, so the server's certificate must carry the test name). Serves on background threads
// from construction until destruction.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class WebProxy {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit WebProxy(std::map<std::string, int> routes);
  ~WebProxy();
  WebProxy(const WebProxy&) = delete;
  WebProxy& operator=(const WebProxy&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Every destination asked for, as "host:port", in the order asked; refused ones too.
  std::vector<std::string> requested() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
