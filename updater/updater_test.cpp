/*
 * Tests the updater from its text readers up to a staged file on disk. The first groups feed
 * hand-made strings and JSON to the signature, key, release and signed-version functions and
 * compare values or refusals. The StagingTest group runs the whole sequence against a local HTTPS
 * server: publish() sets what the server will send, check() fetches the description,
 * download_and_stage() fetches and verifies the artefact, and install_staged() renames it. The
 * server's answers live in fixture state, so a test must publish before it checks, and publishing
 * again replaces the earlier release.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/json.h"
#include "tests/support/env.h"
#include "tests/support/http_server.h"
#include "tests/support/test_ca.h"
#include "updater/minisign.h"
#include "updater/release.h"
#include "updater/test_signer.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::Signer;

config::SemVer version(std::string_view text) { return *config::SemVer::parse(text); }

// --- minisign readers and verification -----------------------------------------------------

class MinisignTest : public testsupport::IsolatedTest {
 protected:
  // Declared before key, whose initialiser reads this signer's public file; members are
  // initialised in declaration order.
  Signer signer{env.tmp() / "signer"};
  PublicKey key = *parse_public_key(signer.public_file());
};

// The algorithm is read back from the parsed text, so two runs of one and the same form would not
// pass.
TEST_F(MinisignTest, BothSignatureFormsVerifyAndAnswerTheTrustedComment) {
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(signer.sign("release bytes", "file:x\tversion:0.1.38", legacy));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::prehashed);
    auto trusted = verify(key, *sig, "release bytes");
    ASSERT_TRUE(trusted) << trusted.error();
    // The trusted comment comes back with its tab intact, which matters because
    // check_signed_version() separates items at tabs.
    EXPECT_EQ(*trusted, "file:x\tversion:0.1.38");
  }
}

TEST_F(MinisignTest, RefusesAnAlteredFileAnotherKeyAndAnAlteredTrustedComment) {
  Signer other(env.tmp() / "other");
  for (bool legacy : {false, true}) {
    Signature sig = *parse_signature(signer.sign("release bytes", "version:0.1.38", legacy));
    // One byte differs and the length does not, so only the signature over the content can catch
    // it.
    EXPECT_EQ(verify(key, sig, "release bytez").error(), "the signature does not match the file");

    // The file signature still fits here; the global signature, which also covers the trusted
    // comment, is what no longer matches. Without that second check the signed version could be
    // rewritten.
    Signature edited = sig;
    edited.trusted_comment = "version:9.9.9";
    EXPECT_EQ(verify(key, edited, "release bytes").error(), "the trusted comment of the signature was altered");

    PublicKey other_key = *parse_public_key(other.public_file());
    EXPECT_NE(verify(other_key, sig, "release bytes").error().find("not with the trusted key"), std::string::npos);
    // Same key id, other key: the signature itself must fail.
    other_key.key_id = key.key_id;
    // With the id copied, the id comparison passes and the refusal has to come from the
    // cryptographic check: the id helps to find a key and proves nothing.
    EXPECT_EQ(verify(other_key, sig, "release bytes").error(), "the signature does not match the file");
  }
}

TEST_F(MinisignTest, ReadersRefuseMalformedText) {
  const std::string sig = signer.sign("x", "version:1.0.0");
  // Line n of text, counted from 0 and without its break. The line must exist: when a break is not
  // found, npos + 1 wraps to 0 and the search starts over at the top.
  auto line = [](const std::string& text, int n) {
    std::size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  const std::string untrusted = line(sig, 0), body = line(sig, 1), trusted = line(sig, 2), global = line(sig, 3);
  // The second byte of the decoded body belongs to the two-letter algorithm mark, so this makes
  // "EX", neither "Ed" nor "ED". The length stays right, which leaves the mark as the reason to
  // refuse.
  std::string legacy_body = *core::base64_decode(body);
  legacy_body[1] = 'X';
  // Dropping 4 base64 characters removes one whole group, so the text still decodes but is 3 bytes
  // short.
  for (const std::string& bad : {
           std::string(),
           body + "\n" + trusted + "\n" + global + "\n",                                  // three lines
           "comment: x\n" + body + "\n" + trusted + "\n" + global + "\n",                  // not untrusted
           untrusted + "\n" + body + "\n" + "comment: x\n" + global + "\n",                // not trusted
           untrusted + "\n" + body.substr(4) + "\n" + trusted + "\n" + global + "\n",      // short
           untrusted + "\n" + core::base64_encode(legacy_body) + "\n" + trusted + "\n" + global + "\n",  // "EX"
           untrusted + "\n" + body + "\n" + trusted + "\n" + global.substr(4) + "\n",      // short global
           untrusted + "\n" + body + " \n" + trusted + "\n" + global + "\n",               // not base64
           sig + "extra\n",
       }) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
  // Line ends: CRLF and a missing final break are accepted.
  EXPECT_TRUE(parse_signature(untrusted + "\r\n" + body + "\r\n" + trusted + "\r\n" + global));

  const std::string pub = signer.public_file();
  const std::string pub_untrusted = line(pub, 0), pub_key = line(pub, 1);
  // A public key carries the mark "Ed"; "ED" belongs to prehashed signatures, so the key reader
  // must not accept it.
  std::string wrong_algorithm = *core::base64_decode(pub_key);
  wrong_algorithm[1] = 'D';
  for (const std::string& bad : {std::string(), pub_key + "\n", "comment\n" + pub_key + "\n",
                                 pub_untrusted + "\n" + pub_key.substr(4) + "\n",
                                 pub_untrusted + "\n" + core::base64_encode(wrong_algorithm) + "\n",
                                 pub + pub_key + "\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
  EXPECT_EQ(key_id_text(key.key_id), pub_untrusted.substr(pub_untrusted.rfind(' ') + 1));
  // The id bytes are little-endian: read from the last to the first they give 0676B401E0E9556A,
  // and the leading zero is not printed, which leaves 15 digits.
  EXPECT_EQ(key_id_text({0x6a, 0x55, 0xe9, 0xe0, 0x01, 0xb4, 0x76, 0x06}), "676B401E0E9556A");
}

// --- the release description and the signed version ---------------------------------------

TEST(ReleaseTest, PlatformKeysFollowTheBuild) {
  EXPECT_EQ(platform_keys(), (std::vector<std::string>{"linux-x86_64-app", "linux-x86_64"}));
}

TEST(ReleaseTest, ReadsTheFieldsAndLooksUpThePlatform) {
  const std::string sig = core::base64_encode("signature text");
  const std::vector<std::string> keys{"linux-x86_64-app", "linux-x86_64"};
  auto entry = [&](const std::string& url) { return Json{{"url", url}, {"signature", sig}}; };

  // Both keys match and the app entry is listed second, yet it wins: the order of keys decides,
  // not that of the description.
  auto both = parse_release({{"version", "v0.2.0"},
                             {"notes", "Fixes"},
                             {"pub_date", "2024-05-01T10:00:00Z"},
                             {"platforms",
                              {{"linux-x86_64", entry("https://h/plain")},
                               {"linux-x86_64-app", entry("https://h/app")},
                               {"darwin-aarch64", entry("https://h/mac")}}}},
                            keys);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->version_text, "v0.2.0");
  EXPECT_EQ(both->version, version("0.2.0"));
  EXPECT_EQ(both->notes, "Fixes");
  EXPECT_EQ(both->date, "2024-05-01T10:00:00Z");
  EXPECT_EQ(both->url, "https://h/app");
  EXPECT_EQ(both->signature, "signature text");

  // "name" stands in for a missing "version", the lookup falls through to the second key, and
  // absent notes read as empty text.
  auto plain = parse_release({{"name", "0.2.0"}, {"platforms", {{"linux-x86_64", entry("https://h/plain")}}}}, keys);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->url, "https://h/plain");
  EXPECT_EQ(plain->notes, "");

  auto top = parse_release({{"version", "0.2.0"}, {"url", "https://h/top"}, {"signature", sig}}, keys);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->url, "https://h/top");
}

TEST(ReleaseTest, RefusalsNameTheMissingOrBadField) {
  const std::string sig = core::base64_encode("signature text");
  const std::vector<std::string> keys{"linux-x86_64-app", "linux-x86_64"};
  const std::map<std::string, Json> cases{
      {"the `url` field was not set on the updater response", {{"version", "1.0.0"}, {"signature", sig}}},
      {"the `signature` field was not set on the updater response", {{"version", "1.0.0"}, {"url", "https://h/a"}}},
      {"the `url` field was not set on the updater response",
       {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"signature", sig}}}}}}},
      {"the `signature` field was not set on the updater response",
       {{"version", "1.0.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://h/a"}}}}}}},
  };
  for (const auto& [error, description] : cases) EXPECT_EQ(parse_release(description, keys).error(), error);

  // An optional field of the wrong type, such as notes holding 3, refuses the whole description
  // instead of being dropped. The darwin entry is complete, but neither key asks for it.
  for (const Json& bad : {
           Json{{"url", "https://h/a"}, {"signature", sig}},                        // no version
           Json{{"version", "1.0"}, {"url", "https://h/a"}, {"signature", sig}},    // not semver
           Json{{"version", "1.0.0"}, {"url", "http://h/a"}, {"signature", sig}},   // plain text
           Json{{"version", "1.0.0"}, {"url", "https://h/a"}, {"signature", "untrusted comment: x"}},  // raw text
           Json{{"version", "1.0.0"}, {"url", "https://h/a"}, {"signature", sig}, {"notes", 3}},
           Json{{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", {{"url", "https://h/a"}, {"signature", sig}}}}}},
           Json::array(),
       }) {
    EXPECT_FALSE(parse_release(bad, keys)) << bad;
  }
}

TEST(ReleaseTest, SignedVersionMustMatchTheOfferedOne) {
  const std::vector<std::pair<std::string, std::string>> equal{
      {"timestamp:1\tfile:a\tversion:0.1.38", "0.1.38"},
      {"version:v0.1.38", "0.1.38"},
      {"version:0.1.38", "vv0.1.38"},
      {"version:0.1.38+build.7", "0.1.38"},  // semantic versions: build metadata does not count
      {"version:nightly-7", "nightly-7"},    // texts when they do not parse
  };
  for (const auto& [comment, offered] : equal) EXPECT_TRUE(check_signed_version(comment, offered)) << comment;

  // A space after the colon belongs to the value, so " 0.1.38" does not equal "0.1.38".
  for (const auto& [comment, offered] : std::vector<std::pair<std::string, std::string>>{
           {"version:0.1.37", "0.1.38"}, {"version:0.1.38-rc.1", "0.1.38"}, {"version: 0.1.38", "0.1.38"},
           {"version:nightly-7", "nightly-8"}}) {
    auto refused = check_signed_version(comment, offered);
    ASSERT_FALSE(refused) << comment;
    EXPECT_TRUE(refused.error().starts_with("Version mismatch")) << refused.error();
  }
  // These have no version item and get another error than a mismatch. In "file:a version:0.1.38"
  // the separator is a space, so the whole text is one file item, and "Version" fails because
  // names are case-sensitive.
  for (const std::string comment : {"", "file:a", "timestamp:1\tfile:a", "file:a version:0.1.38", "Version:0.1.38"})
    EXPECT_EQ(check_signed_version(comment, "0.1.38").error(), kUnsignedVersion) << comment;
}

// --- checking, downloading and staging over HTTPS ------------------------------------------

// A release server with a test CA; the artefact and its signature are what each test says.
class StagingTest : public testsupport::IsolatedTest {
 protected:
  // Publishes `artefact` as `version`, signed with that trusted comment (by `by`, or ours).
  void publish(const std::string& release_version, const std::string& artefact, const std::string& comment,
               const Signer* by = nullptr) {
    // The signature is made over artefact, not over what is served later, so a test can change
    // served afterwards to imitate tampering.
    served = artefact;
    description = {{"version", release_version},
                   {"notes", "What changed"},
                   {"pub_date", "2024-05-01T10:00:00Z"},
                   {"platforms",
                    {{"linux-x86_64",
                      {{"url", server.url("/artefact")},
                       {"signature", core::base64_encode((by ? by : &signer)->sign(artefact, comment))}}}}}};
  }

  // The directory must hold exactly one entry, the program itself, so a temporary file left behind
  // by an interrupted write is caught too, not just a staged one.
  bool nothing_staged() const {
    return !fs::exists(staged_path(exe)) && Signer::slurp(exe) == "running program" &&
           std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()) == 1;
  }

  // Must stay ahead of the members below: the references bind into it and options is built from
  // it.
  updater::testing::ReleaseSite site{env.tmp()};
  testsupport::HttpServer& server = site.server;
  const Signer& signer = site.signer;
  const fs::path& exe = site.exe;
  Json& description = site.description;
  std::string& served = site.served;
  Options options = site.options();
};

TEST_F(StagingTest, ANewerSignedReleaseIsOfferedDownloadedAndStaged) {
  publish("0.1.38", "new program", "file:tolvekos\tversion:0.1.38");
  auto offered = check(options);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version_text, "0.1.38");
  EXPECT_EQ((*offered)->notes, "What changed");

  auto staged = download_and_stage(options, **offered);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, staged_path(exe));
  EXPECT_EQ(Signer::slurp(*staged), "new program");
  EXPECT_EQ(fs::status(*staged).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(Signer::slurp(exe), "running program");

  EXPECT_EQ(install_staged(exe), true);
  EXPECT_EQ(Signer::slurp(exe), "new program");
  EXPECT_FALSE(fs::exists(staged_path(exe)));
  // The rename has used up the staged file, so a second call finds nothing and answers false, not
  // an error.
  EXPECT_EQ(install_staged(exe), false);
}

// Having nothing newer is a success with an empty optional, not an error, hence the two separate
// checks.
TEST_F(StagingTest, AnOlderOrEqualReleaseIsNotOffered) {
  for (const std::string v : {"0.1.37", "v0.1.37", "0.1.36", "0.1.37-rc.1", "0.0.99"}) {
    publish(v, "other program", "version:" + v);
    auto offered = check(options);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value()) << v;
  }
  // description still holds the last version of the loop, 0.0.99. Parsing it directly goes round
  // check(), which shows that download_and_stage() refuses an old release by itself, even when it
  // is properly signed.
  Release old = *parse_release(description, options.platform_keys);
  EXPECT_FALSE(download_and_stage(options, old));
  EXPECT_TRUE(nothing_staged());
}

TEST_F(StagingTest, RefusedArtefactsLeaveNothingStaged) {
  Signer stranger(env.tmp() / "stranger");
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;  // a part of the refusal
  };
  const std::vector<Case> cases{
      {"tampered",
       [&] {
         publish("0.1.38", "new program", "version:0.1.38");
         // Replaced after signing: the description carries a signature of "new program" while the
         // server sends "new programme".
         served = "new programme";
       },
       "the signature does not match the file"},
      {"another key", [&] { publish("0.1.38", "new program", "version:0.1.38", &stranger); }, "not with the trusted key"},
      {"no version item", [&] { publish("0.1.38", "new program", "file:tolvekos"); }, std::string(kUnsignedVersion)},
      {"version mismatch", [&] { publish("0.1.38", "new program", "version:0.1.39"); }, "Version mismatch"},
  };
  for (const Case& c : cases) {
    c.publish();
    // check() succeeds in all four cases since it reads the description and does not have the
    // artefact yet; the refusal has to come from the download step.
    auto offered = check(options);
    ASSERT_TRUE(offered && offered->has_value()) << c.name;
    auto staged = download_and_stage(options, **offered);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_NE(staged.error().find(c.error), std::string::npos) << c.name << ": " << staged.error();
    EXPECT_TRUE(nothing_staged()) << c.name;
  }
}

TEST_F(StagingTest, TheDescriptionMustComeOverVerifiedHttps) {
  publish("0.1.38", "new program", "version:0.1.38");
  Options plain = options;
  plain.endpoints = {"http://127.0.0.1:1/downloads/latest.json"};
  EXPECT_NE(check(plain).error().find("not an HTTPS URL"), std::string::npos);
  // The description itself arrives over HTTPS here, but the artefact address in it is plain HTTP,
  // and check() already refuses that.
  description["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:1/artefact";
  EXPECT_NE(check(options).error().find("not an HTTPS URL"), std::string::npos);
  publish("0.1.38", "new program", "version:0.1.38");

  testsupport::TestCa other(env.tmp() / "other-ca");
  // The server's certificate does not come from this CA, so the TLS handshake fails before a
  // description is read.
  Options untrusted = options;
  untrusted.ca_file = other.ca_cert_path().string();
  EXPECT_NE(check(untrusted).error().find("could not fetch the release description"), std::string::npos);

  // A second endpoint stands in when the first fails.
  Options fallback = options;
  fallback.endpoints = {server.url("/missing.json"), server.url("/downloads/latest.json")};
  auto offered = check(fallback);
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_TRUE(offered->has_value());
}

TEST_F(StagingTest, AnArtefactOverTheLimitIsRefused) {
  publish("0.1.38", std::string(4096, 'x'), "version:0.1.38");
  // 4096 bytes are served against a limit of 1024, and the signature is valid, so size alone is
  // the reason to refuse.
  options.max_artefact = 1024;
  auto staged = download_and_stage(options, **check(options));
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().find("larger than 1024 bytes"), std::string::npos) << staged.error();
  EXPECT_TRUE(nothing_staged());
}

}  // namespace
}  // namespace updater
