#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolvane/config/server_url.hpp"
#include "tolvane/util/file_io.hpp"
#include "tolvane/util/utf8.hpp"
#include "test_support.hpp"

namespace tolvane {
namespace {

TEST(NormalizeServer, GivesTheCanonicalAddress) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  HTTPS://Tolvane.Example.COM:443/  ", "https://tolvane.example.com"},
      {"\u00A0\u3000https://tolvane.example.com\u2003", "https://tolvane.example.com"},
      {"http://tolvane.example.com:80", "http://tolvane.example.com"},
      {"https://tolvane.example.com:8443/", "https://tolvane.example.com:8443"},
      {"https://tolvane.example.com///", "https://tolvane.example.com"},
      {"https://tolvane.example.com/cloud/", "https://tolvane.example.com/cloud"},
      {"https://tolvane.example.com/a/../cloud/./", "https://tolvane.example.com/cloud"},
      {"https:\\\\tolvane.example.com\\cloud", "https://tolvane.example.com/cloud"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080"},
      {"https://Bücher.example/", "https://xn--bcher-kva.example"},
      {"https://ana:sécret@tolvane.example.com/", "https://ana:s%C3%A9cret@tolvane.example.com"},
      {"https://tolvane.example.com/?a=b c#top", "https://tolvane.example.com/?a=b%20c#top"},
      {"http://0x7f.1:8080", "http://127.0.0.1:8080"},
      {"ht\ttps://tolvane.exam\nple.com/", "https://tolvane.example.com"},
      // Not a URL (no scheme): kept as trimmed, less its trailing slashes.
      {"tolvane.example.com/", "tolvane.example.com"},
      {" tolvane.example.com/// ", "tolvane.example.com"},
      {"http://exa mple.com/", "http://exa mple.com"},
      // A host holding a NUL or another forbidden code point, escaped or not, is no URL host.
      {"https://files.example.com%00ü/", "https://files.example.com%00ü"},
      {"https://ü.example%00.attacker.com/", "https://ü.example%00.attacker.com"},
      {"https://files.example.com%00/", "https://files.example.com%00"},
      {"https://a%2fb.example/", "https://a%2fb.example"},
      {"https://ü.a%3cb.example/", "https://ü.a%3cb.example"},
      {"https://ü.a%7Fb.example/", "https://ü.a%7Fb.example"},
      {"https://ü.a％b.example/", "https://ü.a％b.example"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server(c.in), c.out) << c.in;
}

// Addresses for the comparison with a browser-grade URL parser.
const std::vector<std::string> kAddresses = {
    "https://tolvane.example.com", "  HTTPS://Tolvane.Example.COM:443/  ", "http://127.0.0.1:80/", "http://h:0080",
    "https://h:8443/", "https://h///", "https://h/cloud///", "h/", "h", "localhost:8080", "http://", "http://:80/",
    "https://h:65535/", "https://h:65536/", "https://h:x/", "https://h:/", "http:h", "http:/h", "http:///h",
    "http:\\\\h\\a\\b", "https://h\\p", "http://h/a/../b", "http://h/a/./b/.", "http://h/%2e/b/%2E%2e/c", "http://h/..//a",
    "http://h/a/b/../../..", "http://h/a b/<>\"`{}|^", "https://h/%7e?%7E", "https://h/a%2fb", "https://h/été",
    "https://h/p?q='x'", "foo://h/?q='x'", "https://h/?a=b c#f g", "https://h#a`b\"c<d>e", "https://h/a?b#c?d#e",
    "https://h:443?x", "https://[::1]:8443/", "http://[2001:DB8:0:0:0:0:0:1]/", "http://[::ffff:1.2.3.4]/",
    "http://[1:0:0:2:0:0:0:3]/", "http://[0:0:0:0:0:0:0:0]", "http://[::1.2.3.4]/", "http://[::127.0.0.01]/",
    "https://[::1", "https://[::1]x/", "https://[fe80::1%25eth0]/", "https://bücher.example/", "https://BÜCHER.EXAMPLE",
    "https://xn--bcher-kva.example/", "https://XN--BCHER-KVA.example", "https://münchen.例え.jp", "https://ＥＸＡＭＰＬＥ.com",
    "https://example。com", "http://xn--a.com/", "http://a\u200db.com", "http://\u00ad/", "http://a_b.example/",
    "http://-a.example/", "http://a..b/", "http://ex%41mple.com/", "http://ex%zzmple.com/", "http://a%25b/", "http://a b/",
    "http://a<b/", "http://a^b/", "http://a|b", "http://0x7f.1/", "http://127.1", "http://0177.0.0.1/", "http://4294967295/",
    "http://4294967296/", "http://1.2.3.4.5/", "http://1.2.3.09/", "http://foo.09/", "http://a.b.0x/", "http://1.2.3.4./",
    "http://0x100.0/", "http://1.0x/", "http://./", "https://user:pa ss@h/", "https://us@er:p@ss@h/", "https://:pw@h",
    "https://user:@h", "https://@h", "http://user@/", "https://ana:s\u00e9cret@h:443/x", "ftp://h:21/", "ws://h:80/",
    "wss://h:443/chat", "file:///C:/x", "file://localhost/etc", "file:c:\\x\\..\\..\\y", "file://host/share",
    "file:///C|/a/../..", "file:", "mailto:Ana@Example.com", "foo:bar baz", "foo://Host/Path", "foo://", "foo:/a/../b",
    "foo:/.//x", "foo://x\\y/z", "sc://ñ.test/", "sc://%/", "sc://[::1]/", "sc:// /", "tolvane://share?path=/a+b%2B",
    "javascript:alert(1)", "data:text/plain,hi there", "\t https://h/\n", "ht\ttp://h\n.org/a\rb", "\x01 http://h/ \x1f",
    "https://h/\u00a0", "\u00a0https://h/\u00a0", "https://files.example.com%00\u00fc/",
    "https://\u00fc.example%00.attacker.com/", "https://\u00fc.a%3cb.example/", "https://\u00fc.a\uff05b.example/",
    "https://\u00fc.a%09b.example/", "https://a%00b/",
};

TEST(NormalizeServer, AgreesWithABrowserGradeParser) {
  if (run_command("command -v node").empty()) GTEST_SKIP() << "node absent";
  TempDir dir;
  // The trimmed texts go to the oracle, so that only the URL rules are compared.
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& a : kAddresses) inputs.push_back(std::string(trim_unicode_space(a)));
  const auto file = dir.path() / "addresses.json";
  ASSERT_TRUE(write_file(file, inputs.dump(-1, ' ', true)));
  const std::string script =
      "const a = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\"));"
      "console.log(JSON.stringify(a.map(x => { try { return new URL(x).href; } catch (e) { return null; } })));";
  const std::string out = run_command("node -e '" + script + "' " + file.string());
  auto hrefs = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(hrefs.is_array()) << out;
  ASSERT_EQ(hrefs.size(), kAddresses.size());
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    const std::string trimmed = inputs[i];
    auto mine = parse_web_url(trimmed);
    if (hrefs[i].is_null()) {
      EXPECT_FALSE(mine) << trimmed << " parsed as " << mine->href();
    } else {
      const std::string href = hrefs[i];
      ASSERT_TRUE(mine) << trimmed << " should parse as " << href;
      EXPECT_EQ(mine->href(), href) << trimmed;
    }
    std::string expected = hrefs[i].is_null() ? trimmed : std::string(hrefs[i]);
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(normalize_server(kAddresses[i]), expected) << kAddresses[i];
  }
}

TEST(WebUrl, ExposesTheParts) {
  auto u = parse_web_url("HTTPS://ana:pw@Tolvane.Example:8443/a/./b/../c?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->special());
  EXPECT_EQ(u->username, "ana");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "tolvane.example");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto link = parse_web_url("tolvane://share?path=%2FUsers%2Fana");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->special());
  EXPECT_EQ(link->host, "share");
  EXPECT_TRUE(link->path.empty());
  EXPECT_EQ(link->query, "path=%2FUsers%2Fana");

  auto opaque = parse_web_url("mailto:ana@example.org");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->opaque_path);
  EXPECT_EQ(opaque->host, std::nullopt);
}

}  // namespace
}  // namespace tolvane
