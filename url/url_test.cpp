#include "url/url.h"

#include <gtest/gtest.h>

namespace url {
namespace {

// Expected serializations follow the URL Standard's own parsing rules (and its shared test
// data where a case comes from there).
TEST(UrlTest, ParsesAndSerializes) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"tolvekos://settings", "tolvekos://settings"},
      {"TOLVEKOS://Settings/A?x=1#f", "tolvekos://Settings/A?x=1#f"},
      {"  tolvekos://connect?url=https://relay.example\n", "tolvekos://connect?url=https://relay.example"},
      {"tol\tvekos://fi\nles", "tolvekos://files"},
      {"tolvekos:", "tolvekos:"},
      {"tolvekos://", "tolvekos://"},
      {"tolvekos:settings", "tolvekos:settings"},
      {"mailto:ada@example.com", "mailto:ada@example.com"},
      {"sc:a b ?q", "sc:a b%20?q"},
      {"sc:\x01\xC3\xA9", "sc:%01%C3%A9"},
      {"sc://h:0080/p", "sc://h:80/p"},
      {"sc://h:/p", "sc://h/p"},
      {"sc://u:p@h/", "sc://u:p@h/"},
      {"sc://a@b@h/", "sc://a%40b@h/"},
      {"sc://:pass@h", "sc://:pass@h"},
      {"sc://H%41/", "sc://H%41/"},
      {"sc://\xC3\xA9/", "sc://%C3%A9/"},
      {"sc://[::1]:2/", "sc://[::1]:2/"},
      {"sc:/a/../b/./c", "sc:/b/c"},
      {"sc:/..//x", "sc:/.//x"},
      {"sc://h/a b<c>?d e#f`g", "sc://h/a%20b%3Cc%3E?d%20e#f%60g"},
      {"http://EXAMPLE.com:80/a/%2e%2E/b", "http://example.com/b"},
      {"https://example.com:443", "https://example.com/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:h", "http://h/"},
      {"http://h?'x'", "http://h/?%27x%27"},
      {"sc://h?'x'", "sc://h?'x'"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://[1:0:0:0:0:0:0:0]/", "http://[1::]/"},
      {"http://[0:0:1:0:0:0:0:2]/", "http://[0:0:1::2]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
      {"file:///C|/x", "file:///C:/x"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/a/../../b", "file:///b"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

TEST(UrlTest, Parts) {
  auto u = parse("TolVekos://user:pw@Host:8080/a/b?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "tolvekos");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "Host");  // opaque hosts keep their case
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_FALSE(u->opaque_path);
  auto m = parse("mailto:x");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque_path);
  EXPECT_FALSE(m->host);
}

TEST(UrlTest, Failures) {
  for (const char* input : {
           "", "   ", "settings", "/relative", "1tolvekos://x", "tol vekos://x", "tolvekos//x", "://x",
           "tolvekos://h:99999/", "tolvekos://h:65536", "tolvekos://h:8a/", "tolvekos://:80/",
           "tolvekos://@/", "tolvekos://a b/", "tolvekos://a<b/", "tolvekos://a^b", "tolvekos://a|b",
           "tolvekos://[::1", "tolvekos://[1::2::3]/", "tolvekos://[:1]/", "tolvekos://[1:2:3:4:5:6:7:8:9]/",
           "tolvekos://[::1.2.3]/", "tolvekos://[::01.2.3.4]/", "http://", "http:///", "http://a%25b/",
           "http://a%00b/", "http://1.2.3.4.5/", "http://256.0.0.0.0/", "http://0x100000000/",
           "http://1.2.3.09/", "http://192.168.0.257/", "http://h:65536/", "http://user@/",
       }) {
    EXPECT_FALSE(parse(input)) << '"' << input << "\" parsed as " << parse(input)->href();
  }
}

TEST(UrlTest, InternationalDomainsAreRefusedNotGuessed) {
  EXPECT_EQ(parse("http://\xC3\xA9.example/").error(), kUnsupportedHost);
  EXPECT_EQ(parse("https://xn--nxasmq6b.example/").error(), kUnsupportedHost);
  EXPECT_TRUE(parse("sc://xn--nxasmq6b/"));  // opaque hosts are not domains
}

TEST(UrlTest, InvalidUtf8CountsAsReplacementCharacters) {
  auto u = parse("sc:\xFF");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "sc:%EF%BF%BD");
}

}  // namespace
}  // namespace url
