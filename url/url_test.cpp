/*
 * Checks the parser from its results alone: text goes through parse, and the outcome is compared
 * as serialized text, as separate fields, as an origin, or as a refusal. Most tests walk a table
 * of inputs and expected texts, so a new case is usually one more row. The tests share no state
 * and can run in any order. The scheme picks the rules a row exercises: http, https and file rows
 * get domain and IPv4 handling, while made-up schemes such as sc keep an opaque host.
 */
#include "url/url.h"

#include <gtest/gtest.h>

namespace url {
namespace {

// Expected serializations follow the URL Standard's own parsing rules (and its shared test
// data where a case comes from there).
TEST(UrlTest, ParsesAndSerializes) {
  // Some rows need arithmetic. In an IPv4 host the last part fills all the bytes left over:
  // 192.168.257 has two bytes left, and 257 is 1 * 256 + 1, giving 192.168.1.1. A leading 0 means
  // octal, so 0300.0250 is 192.168. In "sc:/..//x" the path left over starts with an empty
  // segment; it is written as "/.//x" because a bare "//x" would read back as a host.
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
    // ASSERT ends the whole test at the first input that fails to parse, so later rows do not run.
    // It has to come before the u-> below, which needs a value.
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->href(), c.href) << c.input;
  }
}

// Looks at the fields themselves, since a serialized text could come out right with its parts
// split wrongly. The mixed-case input shows that the scheme is lowered while the host is not.
TEST(UrlTest, Parts) {
  auto u = parse("TolVekos://user:pw@Host:8080/a/b?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "tolvekos");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "Host");  // opaque hosts keep their case
  EXPECT_EQ(u->port, 8080);
  // Segments are stored without their slashes; the serializer puts them back.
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
    // The streamed text is evaluated only when the expectation fails, that is when parse did
    // return a URL, so taking its href there is valid.
    EXPECT_FALSE(parse(input)) << '"' << input << "\" parsed as " << parse(input)->href();
  }
}

TEST(UrlTest, InternationalDomainsGoToAscii) {
  // Literals are split after an escape such as \xBC when the next letter is a to f: a hex escape
  // takes in every hex digit that follows, so "\xBCcher" would swallow the c. Before a dot or a
  // letter like x no split is needed.
  struct Case {
    const char* input;
    const char* href;  // nullptr: refused
  } cases[] = {
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://B\xC3\x9C" "CHER.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/"},
      {"https://Xn--Bcher-Kva.example/", "https://xn--bcher-kva.example/"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},  // non-transitional: ß stays
      // Fullwidth letters, and the fullwidth and ideographic full stops.
      {"https://\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85"
       "\xEF\xBC\x8E" "com/", "https://example.com/"},
      {"https://example\xE3\x80\x82" "com/", "https://example.com/"},
      {"https://ex\xC2\xAD" "ample.com/", "https://example.com/"},   // a soft hyphen disappears
      {"https://ex%C2%ADample.com/", "https://example.com/"},         // also percent-encoded
      {"https://a.\xC2\xAD.b/", "https://a..b/"},                   // a label that maps to nothing
      {"https://\xC2\xAD/", nullptr},                                // a host that maps to nothing
      {"https://-x-.ab--c.example/", "https://-x-.ab--c.example/"},    // hyphens are not checked
      {"https://-b\xC3\xBC" "cher-.example/", "https://xn---bcher--o2a.example/"},  // nor with IDNA
      {"https://xn--ZCA.example/", "https://xn--zca.example/"},
      {"https://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xBC.example/",
       "https://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-tih.example/"},  // nor lengths
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90"
       "\xEF\xBC\x8E\xEF\xBC\x91/", "https://127.0.0.1/"},           // fullwidth digits: IPv4
      {"https://\xEF\xBC\x90\xEF\xBD\x98\xEF\xBC\x97\xEF\xBD\x86.1/", "https://127.0.0.1/"},
      {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.\xEF\xBC\x92\xEF\xBC\x95\xEF\xBC\x96/", nullptr},
      {"https://xn--a.example/", nullptr},                            // invalid Punycode
      {"https://xn--/", nullptr},
      {"https://xn--bcher-kva\xC3\xBC.example/", nullptr},           // Punycode with non-ASCII
      {"https://a\xD7\x90.example/", nullptr},                       // the Bidi rule
      {"https://a\xE2\x80\x8D" "b.example/", nullptr},              // ZWJ outside its context
      {"https://a\xEF\xBC\x85" "b.example/", nullptr},              // fullwidth % maps to a forbidden one
      {"https://\xE2\x84\x80.example/", nullptr},                   // maps to "a/c"
      {"https://\xEF\xBF\xBD.example/", nullptr},                   // U+FFFD is disallowed
      {"https://%FF.example/", nullptr},                              // invalid UTF-8 after decoding
      {"sc://xn--a/", "sc://xn--a/"},                                 // opaque hosts are not domains
      {"sc://B\xC3\xBC" "cher/", "sc://B%C3%BCcher/"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // A null href turns the row around: parsing has to fail, and the text it produced is printed
    // if it does not.
    if (c.href) {
      ASSERT_TRUE(u) << c.input << ": " << u.error();
      EXPECT_EQ(u->href(), c.href) << c.input;
    } else {
      EXPECT_FALSE(u) << c.input << " parsed as " << u->href();
    }
  }
}

TEST(UrlTest, Origins) {
  struct Case {
    const char* input;
    // The four letters "null" are the expected text of an opaque origin, not a null pointer as in
    // the table above.
    const char* origin;
  } cases[] = {
      {"https://user:pw@Web.Example.com:443/a?q#f", "https://web.example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"HTTP://[::1]:80/", "http://[::1]"},
      {"wss://h:444/", "wss://h:444"},
      {"ftp://h/", "ftp://h"},
      {"blob:https://example.com:8443/uuid", "https://example.com:8443"},
      {"blob:ftp://example.com/uuid", "null"},
      {"blob:not a url", "null"},
      {"file:///etc/hosts", "null"},
      {"about:blank", "null"},
      {"data:text/html,x", "null"},
      {"tolvekos://localhost/index.html", "null"},
  };
  for (const auto& c : cases) {
    auto u = parse(c.input);
    // An opaque origin is no parse failure, so the rows expecting "null" must parse as well.
    ASSERT_TRUE(u) << c.input << ": " << u.error();
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
}

// The lone byte FF is ill-formed and becomes U+FFFD, whose UTF-8 bytes EF BF BD are then
// percent-encoded in the opaque path. In a domain the same character makes parsing fail, as the
// %FF row above shows.
TEST(UrlTest, InvalidUtf8CountsAsReplacementCharacters) {
  auto u = parse("sc:\xFF");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "sc:%EF%BF%BD");
}

}  // namespace
}  // namespace url
