#pragma once
// The embedded front end: a constant table of Brotli-compressed files, generated at build
// time by tolvekos_embed_assets (cmake/Assets.cmake), and the answers to the web view's
// requests for the program's own address.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

struct AssetEntry {
  std::string_view key;   // "/index.html": leading "/", "/" between folders
  std::string_view data;  // one complete Brotli stream; identical files share one block
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key in byte order, keys unique
  // "'sha256-<base64>'" of every ".js" file, in key order.
  std::span<const std::string_view> script_digests;
};

// The front end of frontend/, linked from the library tolvekos_frontend_assets.
const AssetTable& frontend_assets();

// Reads a table. It copies the table's two views, not the data they show, which must
// outlive the store (generated tables are constants). Each get unpacks anew; nothing is
// cached.
class AssetStore {
 public:
  explicit AssetStore(const AssetTable& table) : table_(table) {}

  // The unpacked bytes of `key`, or nothing when the key is absent or its data does not
  // unpack as one complete Brotli stream.
  std::optional<std::string> get(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return table_.entries; }
  auto begin() const { return table_.entries.begin(); }
  auto end() const { return table_.entries.end(); }
  std::span<const std::string_view> script_digests() const { return table_.script_digests; }

 private:
  AssetTable table_;
};

struct AssetResponse {
  int status = 200;  // 404 only when even "/index.html" is missing or damaged
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// Answers a request of the web view for the program's own origin (for example
// "tolvekos://localhost"). A path that names no file is answered with "/index.html", so the
// front end's router sees every path. "Access-Control-Allow-Origin" carries
// `requesting_origin`, left out when that is empty or holds control characters; no
// content-security policy is sent.
AssetResponse answer_asset_request(const AssetStore& store, std::string_view url,
                                   std::string_view own_origin,
                                   std::string_view requesting_origin);

}  // namespace config
