// Build tool: turns the settings page's three files into generated C++ (the Brotli-compressed
// contents and the two script hashes), so that nothing of the page is read from disk at run time.
// The Lucide outlines named in icons.js ("lucide:NAME") are taken from the installed package.
//
//   tolvane-embed-pages OUT.cpp LUCIDE_ICON_DIR index.html app.js icons.js
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tolvane-embed-pages: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The inside of a Lucide SVG file: its elements on one line.
std::string lucide_outline(const std::filesystem::path& dir, const std::string& name) {
  std::string svg = read_file(dir / (name + ".svg"));
  auto open = svg.find("<svg");
  auto open_end = open == std::string::npos ? open : svg.find('>', open);
  auto close = svg.rfind("</svg>");
  if (open_end == std::string::npos || close == std::string::npos || close < open_end) fail("unreadable outline " + name);
  std::istringstream body(svg.substr(open_end + 1, close - open_end - 1));
  std::string line, out;
  while (std::getline(body, line)) {
    auto b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(" \t\r");
    std::string element = line.substr(b, e - b + 1);
    if (element.ends_with(" />")) element.replace(element.size() - 3, 3, "/>");
    out += element;
  }
  if (out.find('\'') != std::string::npos || out.find('\\') != std::string::npos) fail("unexpected quote in outline " + name);
  return out;
}

std::string with_outlines(const std::string& script, const std::filesystem::path& dir) {
  static const std::regex marker("\"lucide:([a-z0-9-]+)\"");
  std::string out;
  auto last = script.cbegin();
  int count = 0;
  for (std::sregex_iterator it(script.begin(), script.end(), marker), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += "'" + lucide_outline(dir, (*it)[1].str()) + "'";
    last = (*it)[0].second;
    ++count;
  }
  out.append(last, script.cend());
  if (count == 0) fail("icons.js names no Lucide outline");
  return out;
}

std::string brotli(const std::string& data) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, out.data())) {
    fail("compression failed");
  }
  return {reinterpret_cast<const char*>(out.data()), size};
}

std::string script_hash(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) fail("SHA-256 failed");
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

// Under the page's policy a style attribute would be refused: keep them out of the files.
void check_no_style_attribute(const std::string& name, const std::string& text) {
  static const std::regex attribute("\\sstyle\\s*=");
  if (std::regex_search(text, attribute)) fail(name + " holds a style attribute; set styles through the CSS object model");
}

std::string byte_array(const std::string& name, const std::string& data) {
  std::string out = "const unsigned char " + name + "[] = {";
  char buf[8];
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 20 == 0) out += "\n ";
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(data[i]));
    out += buf;
  }
  return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) fail("usage: tolvane-embed-pages OUT.cpp LUCIDE_ICON_DIR index.html app.js icons.js");
  std::filesystem::path out_path = argv[1], lucide = argv[2];
  std::string html = read_file(argv[3]);
  std::string app = read_file(argv[4]);
  std::string icons = with_outlines(read_file(argv[5]), lucide);
  check_no_style_attribute("index.html", html);
  check_no_style_attribute("app.js", app);
  check_no_style_attribute("icons.js", icons);
  if (html.find("<head>") == std::string::npos) fail("index.html has no <head>");

  struct Asset {
    const char* path;
    const char* symbol;
    const char* mime;
    std::string data;
  };
  std::vector<Asset> assets = {
      {"/app.js", "kAppJs", "text/javascript", app},
      {"/index.html", "kIndexHtml", "text/html", html},
      {"/icons.js", "kIconsJs", "text/javascript", icons},
  };

  std::string code =
      "// Generated by tolvane-embed-pages from ui/: do not edit.\n"
      "#include \"pages/embedded.hpp\"\n\nnamespace tolvane::desktop {\n\nnamespace {\n\n";
  for (const auto& a : assets) code += byte_array(a.symbol, brotli(a.data));
  code += "\nconst EmbeddedAsset kAssets[] = {\n";
  for (const auto& a : assets) {
    code += "  {\"" + std::string(a.path) + "\", \"" + a.mime + "\", {" + a.symbol + ", sizeof " + a.symbol + "}, " +
            std::to_string(a.data.size()) + "},\n";
  }
  code += "};\n\n}  // namespace\n\nEmbeddedAssets embedded_assets() {\n  return EmbeddedAssets{kAssets, {\"" +
          script_hash(app) + "\", \"" + script_hash(icons) + "\"}};\n}\n\n}  // namespace tolvane::desktop\n";

  std::filesystem::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << code;
    if (!out) fail("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, out_path);
  return 0;
}
