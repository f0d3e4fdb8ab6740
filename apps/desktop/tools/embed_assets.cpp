// Build step: writes the C++ source of the desktop's asset table. The scripts and stylesheets
// under assets/ are served under names that end in a hash of their content ("main-<16 hex>.js"),
// and every reference to them in the other files is rewritten to match. Each file is compressed
// with Brotli at the highest quality; each script's SHA-256 digest is written as a policy source.
// Usage: kyv_desktop_embed OUT.cpp ROOT FILE...  (FILE relative to ROOT, with "/" separators)
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string sha256_hex(const std::string& in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A script or stylesheet under assets/ gets a hashed name; the pages and the icon keep theirs.
bool hashed(const std::string& name) {
  return name.starts_with("assets/") && (name.ends_with(".js") || name.ends_with(".css"));
}

std::string hashed_name(const std::string& name, const std::string& content) {
  const auto dot = name.rfind('.');
  return name.substr(0, dot) + "-" + sha256_hex(content).substr(0, 16) + name.substr(dot);
}

// The quoted forms a file may name an asset by: from the document root, and (from another
// asset) relative to the assets folder.
std::vector<std::string> references(const std::string& name) {
  const std::string root = "/" + name;
  const std::string relative = "./" + name.substr(std::string("assets/").size());
  return {'"' + root + '"', '\'' + root + '\'', '"' + relative + '"', '\'' + relative + '\''};
}

bool mentions(const std::string& text, const std::string& name) {
  for (const auto& r : references(name))
    if (text.find(r) != std::string::npos) return true;
  return false;
}

void rename_in(std::string& text, const std::string& from, const std::string& to) {
  const auto old_refs = references(from);
  const auto new_refs = references(to);
  for (std::size_t i = 0; i < old_refs.size(); ++i)
    for (auto at = text.find(old_refs[i]); at != std::string::npos; at = text.find(old_refs[i], at + new_refs[i].size()))
      text.replace(at, old_refs[i].size(), new_refs[i]);
}

// Names each hashed asset after its content once the assets it refers to have their final
// names, and rewrites every reference. False when the references go round in a circle.
bool hash_names(std::vector<std::string>& names, std::vector<std::string>& contents) {
  std::map<std::string, std::string> renamed;
  std::vector<bool> pending(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) pending[i] = hashed(names[i]);
  for (bool progress = true; progress;) {
    progress = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!pending[i]) continue;
      bool ready = true;
      for (std::size_t j = 0; j < names.size() && ready; ++j)
        if (j != i && pending[j] && mentions(contents[i], names[j])) ready = false;
      if (!ready) continue;
      for (const auto& [from, to] : renamed) rename_in(contents[i], from, to);
      const std::string to = hashed_name(names[i], contents[i]);
      renamed[names[i]] = to;
      names[i] = to;
      pending[i] = false;
      progress = true;
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (pending[i]) return false;
    if (!hashed(names[i]))
      for (const auto& [from, to] : renamed) rename_in(contents[i], from, to);
  }
  return true;
}

std::string sha256_source(const std::string& in) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.cpp ROOT FILE...\n", argv[0]);
    return 2;
  }
  const std::string root = argv[2];
  std::ostringstream src;
  src << "// Generated by kyv_desktop_embed; do not edit.\n#include \"assets.hpp\"\n\n"
         "namespace kyv_desktop::assets {\nnamespace {\n";
  std::vector<std::string> names, contents;
  for (int i = 3; i < argc; ++i) {
    names.emplace_back(argv[i]);
    if (!read_file(root + "/" + names.back(), contents.emplace_back())) {
      std::fprintf(stderr, "kyv_desktop_embed: cannot read %s\n", argv[i]);
      return 1;
    }
  }
  if (!hash_names(names, contents)) {
    std::fprintf(stderr, "kyv_desktop_embed: the assets refer to each other in a circle\n");
    return 1;
  }
  std::vector<std::string> entries;
  std::vector<std::string> hashes;
  for (int i = 3; i < argc; ++i) {
    const std::string& name = names[static_cast<std::size_t>(i - 3)];
    const std::string& raw = contents[static_cast<std::size_t>(i - 3)];
    std::string packed;
    if (!compress(raw, packed)) {
      std::fprintf(stderr, "kyv_desktop_embed: cannot compress %s\n", name.c_str());
      return 1;
    }
    src << "const unsigned char k" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ",";
    }
    src << "\n};\n";
    entries.push_back("{\"/" + name + "\", {k" + std::to_string(i) + ", sizeof k" + std::to_string(i) + "}, " +
                      std::to_string(raw.size()) + "}");
    if (name.size() > 3 && name.ends_with(".js")) hashes.push_back(sha256_source(raw));
  }
  src << "\nconst Entry kEntries[] = {\n";
  for (const auto& e : entries) src << "    " << e << ",\n";
  src << "};\nconst std::string_view kHashes[] = {\n";
  for (const auto& h : hashes) src << "    \"" << h << "\",\n";
  src << "};\n\n}  // namespace\n\n"
         "std::span<const Entry> table() { return kEntries; }\n"
         "std::span<const std::string_view> script_hashes() { return kHashes; }\n\n"
         "}  // namespace kyv_desktop::assets\n";
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << src.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "kyv_desktop_embed: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
