/*
 * Finds Brotli-packed files in a sorted table, unpacks them and builds the reply to a URL request.
 * answer_asset_request cuts the URL down to a path, tries a short list of keys through
 * AssetStore::get, then has content_type pick a type from the requested path and the unpacked
 * bytes. A block that fails to unpack looks the same as an absent key, so the search moves on to
 * the next candidate. Calls share no mutable state: each unpack makes its own decoder.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "core/text.h"

namespace config {
namespace {

constexpr std::size_t kChunk = 4096;

struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Runs the decoder with 4096-byte windows on both sides until it reports the end of the stream.
// Empty input ends as truncated, since the decoder asks for bytes that are not there.
std::optional<std::string> unpack(std::string_view data) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  try {
    std::string out;
    out.reserve(data.size());
    std::array<std::uint8_t, kChunk> buffer;
    const auto* base = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t fed = 0;  // bytes of `data` handed to the decoder so far
    const std::uint8_t* next_in = base;
    std::size_t avail_in = 0;
    for (;;) {
      // Refill only once the decoder has used up the last piece, as it moves next_in and avail_in
      // itself. For 10000 bytes the pieces are 4096, 4096 and 1808.
      if (avail_in == 0 && fed < data.size()) {
        next_in = base + fed;
        avail_in = std::min(kChunk, data.size() - fed);
        fed += avail_in;
      }
      std::uint8_t* next_out = buffer.data();
      std::size_t avail_out = buffer.size();
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(
          state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // Append before looking at the result, because the round that reports success can also
      // deliver the last bytes.
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
      switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          // Bytes after the end of the stream mean the block is not what was stored.
          if (avail_in != 0 || fed != data.size()) return std::nullopt;
          return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          if (fed == data.size()) return std::nullopt;  // truncated
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
          return std::nullopt;
      }
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported like a damaged block.
    return std::nullopt;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" with two hex digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step passes the "%". Output is not scanned again,
        // so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Signature {
  std::size_t offset;
  std::string_view bytes;
};
struct Sniff {
  std::string_view type;
  Signature first;
  Signature second;  // empty bytes: none
};
using namespace std::string_view_literals;
// The sv suffix keeps embedded zero bytes. Without it the font/ttf entry would have an empty
// signature, which has_signature accepts for every body.
constexpr Sniff kSniffs[] = {
    {"image/png", {0, "\x89PNG\r\n\x1a\n"sv}, {}},
    {"image/jpeg", {0, "\xff\xd8\xff"sv}, {}},
    {"image/gif", {0, "GIF87a"sv}, {}},
    {"image/gif", {0, "GIF89a"sv}, {}},
    {"image/webp", {0, "RIFF"sv}, {8, "WEBP"sv}},
    {"font/ttf", {0, "\x00\x01\x00\x00\x00"sv}, {}},
    {"font/otf", {0, "OTTO"sv}, {}},
    {"font/woff", {0, "wOFF"sv}, {}},
    {"font/woff2", {0, "wOF2"sv}, {}},
};

bool has_signature(std::string_view body, const Signature& s) {
  return s.bytes.empty() ||
         (body.size() >= s.offset + s.bytes.size() && body.substr(s.offset, s.bytes.size()) == s.bytes);
}

std::optional<std::string_view> sniff(std::string_view body) {
  for (const Sniff& s : kSniffs) {
    if (has_signature(body, s.first) && has_signature(body, s.second)) return s.type;
  }
  return std::nullopt;
}

std::string_view content_type(std::string_view requested_path, std::string_view body) {
  const std::size_t dot = requested_path.rfind('.');
  // Without a dot the whole path serves as the extension.
  const std::string ext =
      core::ascii_lower(dot == std::string_view::npos ? requested_path : requested_path.substr(dot + 1));
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  // Named text formats are settled above; from here the bytes outrank the extension, so a PNG
  // stored as ".bin" is image/png.
  if (auto sniffed = sniff(body)) return *sniffed;
  if (ext == "bin") return "application/octet-stream";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  return "text/html";
}

bool usable_header_value(std::string_view value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative and
    // count as below 0x20.
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

std::optional<std::string> AssetStore::get(std::string_view key) const {
  const auto entries = table_.entries;
  // Binary search, correct only while the entries are sorted in the same byte order. It lands on
  // the first key not below the wanted one, hence the equality check.
  const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                   [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;
  return unpack(it->data);
}

AssetResponse answer_asset_request(const AssetStore& store, std::string_view url,
                                   std::string_view own_origin,
                                   std::string_view requesting_origin) {
  // Cut before decoding, so an escaped "%3F" stays part of the file name.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.starts_with(own_origin)) path.remove_prefix(own_origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string requested = core::decode_lossy(percent_decode(path));
  if (requested.empty()) {
    requested = "index.html";
  } else if (requested.front() == '/') {
    requested.erase(0, 1);
  }

  const std::string base = "/" + requested;
  std::optional<std::string> body;
  // For "/guide" this tries "/guide", "/guide.html", "/guide/index.html", then the front page.
  for (const std::string& key : {base, base + ".html", base + "/index.html",
                                 std::string("/index.html")}) {
    body = store.get(key);
    if (body) break;
  }

  AssetResponse response;
  if (!body) {
    response.status = 404;
    return response;
  }
  // HTML goes out unchanged: no policy is configured, so nothing is inserted.
  response.content_type = std::string(content_type(requested, *body));
  if (usable_header_value(requesting_origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(requesting_origin));
  }
  // Moved last, because content_type reads the body above.
  response.body = std::move(*body);
  return response;
}

}  // namespace config
