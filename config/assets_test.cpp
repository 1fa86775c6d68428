/*
 * Compares the generated fixture table with the files on disk and drives lookups and requests
 * against it. testdata_assets supplies the packed side and fixture_file the expected bytes, so a
 * packing or unpacking fault shows up as a mismatch. Damaged, large or missing blocks come from
 * small tables built inside the tests, whose strings must outlive the store that views them. The
 * last test runs the same request path over the program's real front end.
 */
#include "config/assets.h"

#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace config {

// Packed from the files under TOLVEKOS_TESTDATA_DIR; the first test checks that both hold the same
// names and bytes.
const AssetTable& testdata_assets();

namespace {

constexpr std::string_view kOrigin = "tolvekos://localhost";

// A file that cannot be opened fails the test but still yields an empty string, because a function
// with a return value can only use the EXPECT form.
std::string fixture_file(std::string_view relative) {
  const std::filesystem::path path =
      std::filesystem::path(TOLVEKOS_TESTDATA_DIR) / std::string(relative);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  // An empty file inserts nothing and sets only this stream's fail state, so the result is still
  // an empty string.
  s << in.rdbuf();
  return s.str();
}

std::string digest_of(std::string_view bytes) {
  unsigned char md[32];
  EVP_Digest(bytes.data(), bytes.size(), md, nullptr, EVP_sha256(), nullptr);
  // 32 bytes encode to 11 groups of 4 characters, 44 in all, plus the terminating zero that
  // EVP_EncodeBlock writes.
  unsigned char b64[45];
  EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), 44) + "'";
}

TEST(AssetTable, IsSortedAndHoldsEveryFixtureFile) {
  const AssetStore store(testdata_assets());
  std::vector<std::string> keys;
  for (const AssetEntry& e : store) keys.emplace_back(e.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // In a sorted list equal keys stand side by side, so checking neighbours rules out duplicates.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());

  std::vector<std::string> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(TOLVEKOS_TESTDATA_DIR)) {
    if (item.is_regular_file()) {
      files.push_back(
          "/" + std::filesystem::relative(item.path(), TOLVEKOS_TESTDATA_DIR).generic_string());
    }
  }
  // Directory order is unspecified, so sort before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(keys, files);

  for (const std::string& key : keys) {
    const auto bytes = store.get(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    // Dropping the leading "/" matters: joining an absolute path would replace the fixture folder
    // instead of extending it.
    EXPECT_EQ(*bytes, fixture_file(std::string_view(key).substr(1))) << key;
  }
}

TEST(AssetTable, StoresIdenticalFilesOnce) {
  const AssetStore store(testdata_assets());
  const auto data_of = [&](std::string_view key) {
    const auto it = std::find_if(store.begin(), store.end(),
                                 [&](const AssetEntry& e) { return e.key == key; });
    // A missing key gives an empty view, which the assertion on left below turns into a failure.
    return it == store.end() ? std::string_view() : it->data;
  };
  const std::string_view left = data_of("/x/panel-left.png");
  ASSERT_FALSE(left.empty());
  // Compares addresses, not contents: shared storage means the same pointer.
  EXPECT_EQ(left.data(), data_of("/x/panel-copy.png").data());
  EXPECT_EQ(left.data(), data_of("/png-inside.bin").data());
  EXPECT_NE(left.data(), data_of("/index.html").data());

  std::set<const char*> blocks;
  for (const AssetEntry& e : store) blocks.insert(e.data.data());
  // Three keys share one block, so the distinct blocks number two fewer than the entries.
  EXPECT_EQ(blocks.size(), store.entries().size() - 2);
}

TEST(AssetTable, DigestsEveryScriptInKeyOrder) {
  const AssetStore store(testdata_assets());
  std::vector<std::string> expected;
  for (const AssetEntry& e : store) {
    if (e.key.ends_with(".js")) expected.push_back(digest_of(*store.get(e.key)));
  }
  ASSERT_EQ(expected.size(), 2u);  // app.js and lib/helper.js; .mjs is not counted
  const auto digests = store.script_digests();
  ASSERT_EQ(digests.size(), expected.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ(digests[i], expected[i]);
    // 8 characters of prefix, 44 of Base64 and the closing quote.
    EXPECT_EQ(digests[i].size(), 53u);
  }
}

TEST(AssetStore, AbsentKeysAndDamagedBlocksYieldNothing) {
  const AssetStore real(testdata_assets());
  // Near misses: lookup is exact, with no case folding, no added slash and no match on a folder
  // name.
  for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/x", "/x/"}) {
    EXPECT_FALSE(real.get(key).has_value()) << key;
  }

  const std::string good(testdata_assets().entries.front().data);
  std::string flipped = good;
  // XOR with a nonzero value always changes the byte.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string trailing = good + "x";
  // Keys are listed in sorted order, which the binary search in get relies on.
  const AssetEntry entries[] = {
      {"/a-good", good},  {"/b-empty", ""},          {"/c-flipped", flipped},
      {"/d-garbage", "not brotli at all"}, {"/e-truncated", truncated}, {"/f-trailing", trailing},
  };
  const AssetTable table{entries, {}};
  const AssetStore store(table);
  EXPECT_TRUE(store.get("/a-good").has_value());
  for (const char* key : {"/b-empty", "/d-garbage", "/e-truncated", "/f-trailing"}) {
    EXPECT_FALSE(store.get(key).has_value()) << key;
  }
  // A flipped byte may still decode, but never to the original bytes.
  const auto f = store.get("/c-flipped");
  if (f) {
    EXPECT_NE(*f, *store.get("/a-good"));
  }
}

// size goes in as the capacity of out and comes back as the bytes written, so the buffer is sized
// for the worst case and then cut.
std::string compress(std::string_view bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(AssetStore, UnpacksAcrossManyBuffers) {
  // One block that needs many input buffers, one that needs many output buffers.
  std::string noise;
  // A fixed start value gives the same noise on every run.
  std::uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    noise.push_back(static_cast<char>(x >> 24));
  }
  const std::string repeated(1 << 20, 'a');
  const std::string packed_noise = compress(noise);
  const std::string packed_repeated = compress(repeated);
  // More than 12288 bytes, so unpack must refill its 4096-byte input window at least three times.
  ASSERT_GT(packed_noise.size(), 4096u * 3);
  // Here one input piece is enough, while the 1 MiB result takes at least 256 output buffers of
  // 4096 bytes.
  ASSERT_LT(packed_repeated.size(), 4096u);
  const AssetEntry entries[] = {{"/noise", packed_noise}, {"/repeated", packed_repeated}};
  const AssetStore store(AssetTable{entries, {}});
  // An empty optional compares unequal to a string, so a failed unpack fails here as well.
  EXPECT_EQ(store.get("/noise"), noise);
  EXPECT_EQ(store.get("/repeated"), repeated);
}

TEST(AssetRequest, AnswersTheFixtureCases) {
  const AssetStore store(testdata_assets());
  const std::string index = fixture_file("index.html");
  struct Case {
    std::string url;
    std::string file;  // expected body: this fixture file
    std::string type;
  };
  const std::string o(kOrigin);
  // Paths that match no key, including malformed escapes such as "/%zz", expect the front page.
  // Type and body are listed separately because the type follows the requested name or the bytes:
  // "text-named.png" holds no known signature and ".png" has no rule of its own, so it ends as
  // text/html.
  const Case cases[] = {
      {o, "index.html", "text/html"},
      {o + "/", "index.html", "text/html"},
      {o + "/?view=1", "index.html", "text/html"},
      {o + "#top", "index.html", "text/html"},
      {o + "/index.html", "index.html", "text/html"},
      {o + "/settings", "index.html", "text/html"},
      {o + "/settings/", "index.html", "text/html"},
      {o + "/mail?x=1#y", "index.html", "text/html"},
      {o + "/INDEX.HTML", "index.html", "text/html"},
      {o + "/X/PANEL-LEFT.PNG", "index.html", "text/html"},
      {o + "/guide/", "guide/index.html", "text/html"},
      {o + "/guide", "guide/index.html", "text/html"},
      {o + "/docs", "docs.html", "text/html"},
      {o + "/docs/", "docs.html", "text/html"},
      {o + "/app.js", "app.js", "text/javascript"},
      {o + "/app.js?v=2", "app.js", "text/javascript"},
      {o + "/app.js#x?y", "app.js", "text/javascript"},
      {o + "/lib/util.mjs", "lib/util.mjs", "text/javascript"},
      {o + "/style.css", "style.css", "text/css"},
      {o + "/data.json", "data.json", "application/json"},
      {o + "/empty.txt", "empty.txt", "text/plain"},
      {o + "/with%20space.txt", "with space.txt", "text/plain"},
      {o + "/x/panel%2Dleft.png", "x/panel-left.png", "image/png"},
      {o + "/x%2Fpanel-left.png", "x/panel-left.png", "image/png"},
      {o + "/x/panel-copy.png", "x/panel-copy.png", "image/png"},
      {o + "/photo.jpg", "photo.jpg", "image/jpeg"},
      {o + "/anim.gif", "anim.gif", "image/gif"},
      {o + "/pic.webp", "pic.webp", "image/webp"},
      {o + "/fonts/face.ttf", "fonts/face.ttf", "font/ttf"},
      {o + "/fonts/face.otf", "fonts/face.otf", "font/otf"},
      {o + "/fonts/face.woff", "fonts/face.woff", "font/woff"},
      {o + "/fonts/face.woff2", "fonts/face.woff2", "font/woff2"},
      {o + "/png-inside.bin", "png-inside.bin", "image/png"},  // sniffing comes first
      {o + "/blob.bin", "blob.bin", "application/octet-stream"},
      {o + "/favicon.ico", "favicon.ico", "image/vnd.microsoft.icon"},
      {o + "/clip.mp4", "clip.mp4", "video/mp4"},
      {o + "/doc.rtf", "doc.rtf", "application/rtf"},
      {o + "/notes", "notes", "text/html"},
      {o + "/text-named.png", "text-named.png", "text/html"},
      {o + "/%zz", "index.html", "text/html"},
      {o + "/%", "index.html", "text/html"},
      {o + "/%ff%fe", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},  // already a bare path
  };
  for (const Case& c : cases) {
    const AssetResponse r = answer_asset_request(store, c.url, kOrigin, kOrigin);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.type) << c.url;
    EXPECT_EQ(r.body, fixture_file(c.file)) << c.url;
    ASSERT_EQ(r.headers.size(), 1u) << c.url;
    EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[0].second, kOrigin);
  }
}

TEST(AssetRequest, EchoesOnlyAUsableRequestingOrigin) {
  const AssetStore store(testdata_assets());
  const std::string url = std::string(kOrigin) + "/app.js";
  const auto header_count = [&](std::string_view origin) {
    return answer_asset_request(store, url, kOrigin, origin).headers.size();
  };
  EXPECT_EQ(answer_asset_request(store, url, kOrigin, "http://127.0.0.1:43120").headers[0].second,
            "http://127.0.0.1:43120");
  EXPECT_EQ(header_count(""), 0u);
  // A line break in the value could start a second header, so the whole value is dropped rather
  // than cleaned.
  EXPECT_EQ(header_count("tolvekos://localhost\r\nX-Evil: 1"), 0u);
  // Binding the loop to a member of the returned temporary keeps the whole response alive until
  // the loop ends.
  for (const auto& [name, value] : answer_asset_request(store, url, kOrigin, kOrigin).headers) {
    EXPECT_NE(name, "Content-Security-Policy");
  }
}

TEST(AssetRequest, FailsOnlyWithoutAUsableIndex) {
  const std::string page(testdata_assets().entries.front().data);  // any good block
  // The broken index makes all four candidates fail for "/settings", while "/other.js" matches on
  // its first key and never reads the index.
  const AssetEntry damaged[] = {{"/index.html", "broken"}, {"/other.js", page}};
  const AssetStore store(AssetTable{damaged, {}});
  EXPECT_EQ(answer_asset_request(store, "tolvekos://localhost/settings", kOrigin, kOrigin).status,
            404);
  EXPECT_EQ(answer_asset_request(store, "tolvekos://localhost/other.js", kOrigin, kOrigin).status,
            200);
  // With no entries the lookup stops at the end of the table.
  const AssetStore empty(AssetTable{});
  const AssetResponse r = answer_asset_request(empty, "tolvekos://localhost/", kOrigin, kOrigin);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
}

TEST(FrontendAssets, ServeTheOwnFrontEnd) {
  const AssetStore store(frontend_assets());
  const AssetResponse index = answer_asset_request(store, "tolvekos://localhost/", kOrigin, kOrigin);
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html");
  EXPECT_NE(index.body.find("/assets/bridge.js"), std::string::npos);
  const AssetResponse bridge =
      answer_asset_request(store, "tolvekos://localhost/assets/bridge.js", kOrigin, kOrigin);
  EXPECT_EQ(bridge.content_type, "text/javascript");
  EXPECT_NE(bridge.body.find("window.__TOLVEKOS__"), std::string::npos);
  EXPECT_NE(bridge.body.find("messageHandlers"), std::string::npos);
  EXPECT_EQ(answer_asset_request(store, "tolvekos://localhost/favicon.svg", kOrigin, kOrigin)
                .content_type,
            "image/svg+xml");
  // The table promises one digest per ".js" file, so both counts must agree.
  std::size_t scripts = 0;
  for (const AssetEntry& e : store) scripts += e.key.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(store.script_digests().size(), scripts);
}

}  // namespace
}  // namespace config
