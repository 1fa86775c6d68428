// Build-time generator of embedded data, run by the build (cmake/Assets.cmake):
//   tolvekos_embed assets <folder> <output.cpp> <function>
//     every file under <folder>, Brotli-compressed, as a constant AssetTable sorted by key,
//     identical files stored once, with the SHA-256 digest of every ".js" file;
//     defines `const config::AssetTable& config::<function>()`.
//   tolvekos_embed icon <file.png> <output.cpp> <function>
//     a 32 by 32 PNG decoded to RGBA; defines `config::WindowIcon config::<function>()`.
// The output depends only on the input files, so builds are reproducible.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  throw std::runtime_error(message);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot open " + path.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) die("cannot read " + path.string());
  return buf.str();
}

// Writes beside the target and renames, so an interrupted run leaves no half file.
void write_file(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot create " + tmp.string());
    out << text;
    out.flush();
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A C++ string literal of arbitrary bytes, cut into lines. Octal escapes always take three
// digits, so the byte after one can never be read as part of it; "?" is escaped so that no
// compiler sees a trigraph.
void append_literal(std::string& out, std::string_view bytes, std::string_view indent) {
  constexpr std::size_t kLine = 96;
  std::size_t width = 0;
  out += indent;
  out += '"';
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    char piece[5];
    std::size_t n;
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      piece[0] = static_cast<char>(c);
      n = 1;
    } else {
      std::snprintf(piece, sizeof piece, "\\%03o", c);
      n = 4;
    }
    if (width + n > kLine) {
      out += "\"\n";
      out += indent;
      out += '"';
      width = 0;
    }
    out.append(piece, n);
    width += n;
  }
  out += '"';
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // beyond the encoder's estimate: let it say
  std::string out(std::max<std::size_t>(size, 16), '\0');
  size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string script_digest(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    die("SHA-256 failed");
  }
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

std::string generate_assets(const fs::path& folder, const std::string& function) {
  if (!fs::is_directory(folder)) die(folder.string() + " is not a folder");

  // Keys in byte order; the walk's own order depends on the file system.
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(item.path(), folder).generic_string(), item.path());
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, std::size_t> block_of_content;
  std::vector<std::string> blocks;  // compressed
  std::vector<std::pair<std::string, std::size_t>> entries;
  std::vector<std::string> digests;
  for (const auto& [key, path] : files) {
    std::string content = read_file(path);
    if (key.size() >= 3 && key.ends_with(".js")) digests.push_back(script_digest(content));
    auto [it, fresh] = block_of_content.try_emplace(std::move(content), blocks.size());
    if (fresh) blocks.push_back(brotli(it->first));
    entries.emplace_back(key, it->second);
  }

  std::string out;
  out += "// Generated by tolvekos_embed from the files of one folder. Do not edit.\n";
  out += "#include \"config/assets.h\"\n\nnamespace config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out += "constexpr char kBlock" + std::to_string(i) + "[] =\n";
    append_literal(out, blocks[i], "    ");
    out += ";\n";
  }
  if (!entries.empty()) {  // an empty array would be ill-formed
    out += "\nconstexpr AssetEntry kEntries[] = {\n";
    for (const auto& [key, block] : entries) {
      out += "    {std::string_view(";
      append_literal(out, key, "");
      out += ", " + std::to_string(key.size()) + "), std::string_view(kBlock" +
             std::to_string(block) + ", " + std::to_string(blocks[block].size()) + ")},\n";
    }
    out += "};\n";
  }
  out += "\n";
  if (!digests.empty()) {
    out += "constexpr std::string_view kScriptDigests[] = {\n";
    for (const std::string& d : digests) out += "    \"" + d + "\",\n";
    out += "};\n\n";
  }
  out += "constexpr AssetTable kTable{";
  out += entries.empty() ? "{}" : "kEntries";
  out += ", ";
  out += digests.empty() ? "{}" : "kScriptDigests";
  out += "};\n\n}  // namespace\n\n";
  out += "const AssetTable& " + function + "() { return kTable; }\n\n}  // namespace config\n";
  return out;
}

std::string generate_icon(const fs::path& png, const std::string& function) {
  const std::string file = read_file(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    die(png.string() + ": " + image.message);
  }
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    die(png.string() + ": the window icon must be 32 by 32 pixels");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    die(png.string() + ": " + image.message);
  }
  if (rgba.size() != 4096) die(png.string() + ": unexpected decoded size");

  std::string out;
  out += "// Generated by tolvekos_embed from a PNG file. Do not edit.\n";
  out += "#include \"config/icon.h\"\n\nnamespace config {\nnamespace {\n\n";
  out += "constexpr std::uint8_t kRgba[kIconBytes] = {\n";
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (i % 16 == 0) out += "    ";
    out += std::to_string(rgba[i]);
    out += (i % 16 == 15) ? ",\n" : ", ";
  }
  out += "};\n\n}  // namespace\n\n";
  out += "WindowIcon " + function + "() { return WindowIcon{kIconSide, kIconSide, kRgba}; }\n\n";
  out += "}  // namespace config\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !is_identifier(argv[4]) ||
      (std::string_view(argv[1]) != "assets" && std::string_view(argv[1]) != "icon")) {
    std::cerr << "usage: tolvekos_embed assets <folder> <output.cpp> <function>\n"
                 "       tolvekos_embed icon <file.png> <output.cpp> <function>\n";
    return 2;
  }
  try {
    const std::string text = std::string_view(argv[1]) == "assets"
                                 ? generate_assets(argv[2], argv[4])
                                 : generate_icon(argv[2], argv[4]);
    write_file(argv[3], text);
  } catch (const std::exception& e) {
    std::cerr << "tolvekos_embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
