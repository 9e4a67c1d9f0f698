/*
 * Checks the built-in asset table against the built page on disk, then the answers, policy and
 * application context made from it. Damaged streams are tried on a small table put together by
 * hand, since the real one should hold none. Tests of whole answers share kSettings and build
 * their policy through serving(), so expected and actual text start from the same values.
 */
#include "embedded_ui/assets.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "embedded_ui/config.hpp"
#include "embedded_ui/context.hpp"
#include "embedded_ui/serve.hpp"

namespace hl::embedded_ui {
namespace {

namespace fs = std::filesystem;

// Binary mode matters on Windows, where text mode would change line ends and spoil the byte
// comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the first header of that name. A missing header and an empty one both give "", which the
// check on the PNG's policy below relies on.
std::string header(const platform::PageAsset& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

// Every file of the built page is in the table, and comes back byte for byte.
TEST(EmbeddedAssets, EveryBuiltFileIsFoundWhole) {
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(HL_PAGE_DIST)) {
    if (!e.is_regular_file()) continue;
    // generic_string writes forward slashes on every platform, so a file in a subfolder gets the
    // same form of key as the table uses.
    std::string key = "/" + fs::relative(e.path(), HL_PAGE_DIST).generic_string();
    built.insert(key);
    auto got = get_asset(kEmbeddedAssets, key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, read_all(e.path())) << key;
    // The typefaces travel with the page: nothing of it names a font service.
    for (const char* host : {"fonts.googleapis.com", "fonts.gstatic.com"}) EXPECT_EQ(got->find(host), std::string::npos) << key;
  }
  // The loop has shown that each built file is in the table; equal counts now show that the table
  // has no entry beyond them.
  EXPECT_EQ(built.size(), list_assets(kEmbeddedAssets).size());
  // The logo, the noise texture, the three documents, 56 wallpapers in three
  // sizes and the 33 typeface files (eight families, by weight and subset).
  EXPECT_EQ(built.size(), 206u);
  EXPECT_EQ(std::ranges::count_if(built, [](const std::string& k) { return k.starts_with("/assets/fonts/") && k.ends_with(".woff2"); }), 33);
  EXPECT_TRUE(built.contains("/wallpapers/cobalt-halo.webp"));
  EXPECT_TRUE(built.contains("/wallpapers/thumbs/cobalt-halo@2x.webp"));
}

TEST(EmbeddedAssets, KeysAreExactBytes) {
  EXPECT_TRUE(get_asset(kEmbeddedAssets, "/index.html"));
  // Other case, a missing slash, a trailing space, a shortened name and the empty key must all
  // miss: the lookup itself normalizes nothing, that is left to serve_path.
  for (const char* key : {"/Index.html", "/INDEX.HTML", "index.html", "/index.html ", "/index.htm", ""})
    EXPECT_FALSE(get_asset(kEmbeddedAssets, key)) << key;
}

TEST(EmbeddedAssets, TheWallpaperIsAWebPOfItsSize) {
  auto webp = get_asset(kEmbeddedAssets, "/wallpapers/cobalt-halo.webp");
  ASSERT_TRUE(webp);
  // The checks below read up to byte 29, so a shorter file has to stop the test here.
  ASSERT_GT(webp->size(), 30u);
  EXPECT_EQ(webp->substr(0, 4), "RIFF");
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
  // A lossy VP8 frame: width and height, 14 bits each, after the start code.
  ASSERT_EQ(webp->substr(12, 4), "VP8 ");
  // Going through unsigned char keeps a byte above 127 from turning negative before it is shifted.
  auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>((*webp)[i])); };
  // The low byte comes first: 966 is 0x03c6, stored as c6 03. The mask drops the top two bits,
  // which hold a scaling factor and not part of the width.
  EXPECT_EQ((u8(26) | u8(27) << 8) & 0x3fff, 966u);
  EXPECT_EQ((u8(28) | u8(29) << 8) & 0x3fff, 2100u);
}

TEST(EmbeddedAssets, EveryDocumentGetsTheBundleHash) {
  auto html = get_asset(kEmbeddedAssets, "/index.html");
  ASSERT_TRUE(html);
  // Two of these keys are no documents at all, yet they get the global hash too, because
  // asset_hashes starts from the global list whatever the key is.
  for (const char* key : {"/index.html", "/hl.png", "/nothing"}) {
    auto hashes = asset_hashes(kEmbeddedAssets, key);
    ASSERT_EQ(hashes.size(), 1u) << key;
    // A quoted source is 53 characters long: two quotes, the 7 of "sha256-" and the 44 of a
    // 32-byte digest in base64.
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(hashes[0].starts_with("'sha256-"));
  }
}

const PageSettings kSettings{.backend_url = "http://127.0.0.1:6011",
                             .publishable_key = "key-1",
                             .site_url = "https://site.example",
                             .apple_authorize = "https://apple.example/auth"};

PageServing serving() {
  return {page_policy(kAppConfiguration.content_security_policy, kAppConfiguration.default_backend_domain, kSettings.backend_url),
          kSettings};
}

// "/" and paths the page routes itself answer the entry document with the
// policy and the settings of the moment.
TEST(EmbeddedAssets, UnknownPathsAnswerTheEntryDocument) {
  auto index = get_asset(kEmbeddedAssets, "/index.html");
  ASSERT_TRUE(index);
  const PageServing how = serving();
  std::string expected = policy_with_hashes(how.policy, asset_hashes(kEmbeddedAssets, "/index.html"));
  const std::string document = with_page_settings(*index, kSettings);
  EXPECT_NE(document.find(R"(<script type="application/json" id="hl-page-settings">{"backendUrl":"http://127.0.0.1:6011","publishableKey":"key-1",)"
                          R"("siteUrl":"https://site.example","appleAuthorize":"https://apple.example/auth"}</script></head>)"),
            std::string::npos)
      << document;
  // "/" and "" turn into index.html, the query is cut off, and %69 decodes to "i". The two
  // settings paths match no entry under any of their own candidates and fall through to the last
  // one, the entry document.
  for (const char* path : {"/", "", "/settings", "/settings/account?x=1", "/%69ndex.html"}) {
    // The second header accepts brotli, but a document still goes out unencoded, because the
    // settings have to be inserted into its plain text.
    for (const char* accept : {"", "gzip, deflate, br, zstd"}) {
      auto a = serve_path(kEmbeddedAssets, how, path, accept);
      ASSERT_TRUE(a) << path;
      EXPECT_EQ(a->body, document) << path;
      EXPECT_FALSE(a->content_encoding) << path;
      EXPECT_EQ(a->content_type, "text/html") << path;
      EXPECT_EQ(header(*a, "Content-Security-Policy"), expected) << path;
    }
  }
  EXPECT_NE(expected.find("script-src 'self' 'sha256-"), std::string::npos);
  auto png = serve_path(kEmbeddedAssets, how, "/hl.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(header(*png, "Content-Security-Policy"), "");
}

// No setting can end the data block or add markup to the document.
TEST(EmbeddedAssets, SettingsStayInsideTheirBlock) {
  PageSettings odd = kSettings;
  odd.publishable_key = "</script><script>alert(1)</script>";
  // These two bytes are not valid UTF-8. The serializer has to replace them, where its default
  // handling would throw.
  odd.site_url = "\xff\xfe";
  const std::string doc = with_page_settings("<html><head></head><body></body></html>", odd);
  EXPECT_EQ(doc.find("</script><script>"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"(\u003c/script>\u003cscript>alert(1)\u003c/script>)"), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with("</script></head><body></body></html>")) << doc;
  // A document without a head still carries them, at its end.
  EXPECT_TRUE(with_page_settings("<p>x</p>", kSettings).starts_with(R"(<p>x</p><script type="application/json" id="hl-page-settings">{)"));
}

// The assets go out as stored to a browser that takes brotli, decompressed
// to one that does not, and say that the answer depends on it.
TEST(EmbeddedAssets, ServedCompressedToABrowserThatTakesBrotli) {
  const PageServing how = serving();
  for (const auto& entry : list_assets(kEmbeddedAssets)) {
    // Documents never go out brotli-encoded and their body differs from the stored file, so the
    // comparisons below would not hold for them.
    if (entry.key.ends_with(".html")) continue;
    const std::string key(entry.key);
    auto whole = get_asset(kEmbeddedAssets, key);
    ASSERT_TRUE(whole) << key;
    auto br = serve_path(kEmbeddedAssets, how, key, "gzip, deflate, br, zstd");
    ASSERT_TRUE(br) << key;
    EXPECT_EQ(br->content_encoding, std::optional<std::string>("br")) << key;
    EXPECT_EQ(br->body, stored_bytes(kEmbeddedAssets, entry)) << key;
    // Expanding the served body again proves that it is a complete stream, not merely the same
    // bytes as in the table.
    EXPECT_EQ(brotli_decompress(br->body, entry.file_size), whole) << key;
    EXPECT_EQ(header(*br, "Vary"), "Accept-Encoding") << key;
    auto plain = serve_path(kEmbeddedAssets, how, key, "gzip, deflate");
    ASSERT_TRUE(plain) << key;
    EXPECT_FALSE(plain->content_encoding) << key;
    EXPECT_EQ(plain->body, *whole) << key;
    EXPECT_EQ(header(*plain, "Vary"), "Accept-Encoding") << key;
  }
}

TEST(EmbeddedAssets, AcceptEncodingIsReadByItsRules) {
  struct Case { const char* value; bool brotli; };
  // The cases with both "*" and "br" show that the named coding wins even when it comes later.
  // "q=0.000" is still a refusal, and "brotli" and "xbr" show that the name is compared whole, not
  // searched for.
  for (auto c : {Case{"br", true}, Case{"gzip, deflate, br, zstd", true}, Case{"BR;q=0.5", true}, Case{" gzip ,br ", true},
                 Case{"*", true}, Case{"gzip, *;q=0.1", true}, Case{"", false}, Case{"gzip, deflate", false},
                 Case{"br;q=0", false}, Case{"br; q=0.000, gzip", false}, Case{"*, br;q=0", false}, Case{"*;q=0", false},
                 Case{"brotli", false}, Case{"xbr", false}})
    EXPECT_EQ(accepts_brotli(c.value), c.brotli) << c.value;
}

TEST(EmbeddedAssets, PolicyHasItsSevenDirectivesInOrder) {
  std::string_view tpl = kAppConfiguration.content_security_policy;
  const std::string csp = page_policy(tpl, kAppConfiguration.default_backend_domain, "https://abcd.supabase.co");
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: http://asset https://*.supabase.co https://*.mzstatic.com data: blob:; "
            "connect-src 'self' https://*.supabase.co wss://*.supabase.co http://127.0.0.1:* ws://127.0.0.1:*; "
            "frame-src 'none'; font-src 'self' data:;");
}

// The backend's sources follow the backend the program runs with.
TEST(EmbeddedAssets, PolicyNamesTheBackendInUse) {
  struct Case { const char* url; const char* https; const char* wss; };
  // An https name with at least two dots becomes a wildcard over its parent domain, while
  // example.org has one dot and stays exact. Plain http keeps host and port and pairs with ws.
  // Loopback, an empty address, another scheme or a character outside a host and port all fall
  // back to the default domain.
  for (auto c : {Case{"https://abcd.supabase.co", "https://*.supabase.co", "wss://*.supabase.co"},
                 Case{"https://api.eu.example.org/", "https://*.eu.example.org", "wss://*.eu.example.org"},
                 Case{"https://example.org", "https://example.org", "wss://example.org"},
                 Case{"http://localhost:6011", "http://localhost:6011", "ws://localhost:6011"},
                 Case{"http://192.168.1.5:8000", "http://192.168.1.5:8000", "ws://192.168.1.5:8000"},
                 Case{"http://127.0.0.1:6011", "https://*.supabase.co", "wss://*.supabase.co"},
                 Case{"", "https://*.supabase.co", "wss://*.supabase.co"},
                 Case{"https://a.b.c; script-src *", "https://*.supabase.co", "wss://*.supabase.co"},
                 Case{"ftp://a.b.c", "https://*.supabase.co", "wss://*.supabase.co"}}) {
    const std::string csp = page_policy(kAppConfiguration.content_security_policy, kAppConfiguration.default_backend_domain, c.url);
    EXPECT_NE(csp.find(std::string("connect-src 'self' ") + c.https + " " + c.wss + " http://127.0.0.1:*"), std::string::npos) << c.url << "\n" << csp;
    EXPECT_NE(csp.find(std::string("http://asset ") + c.https + " https://*.mzstatic.com"), std::string::npos) << c.url;
    // A brace left over would mean that a placeholder was not filled.
    EXPECT_EQ(csp.find('{'), std::string::npos) << c.url;
    // The template has seven directives, each closed by a semicolon, so an eighth would show that
    // an address had added a directive of its own.
    EXPECT_EQ(std::ranges::count(csp, ';'), 7) << c.url;
  }
}

TEST(EmbeddedAssets, ContentTypesByKind) {
  struct Case { const char* key; const char* type; };
  for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/index-x.js", "text/javascript"}, Case{"/assets/index-x.css", "text/css"},
                 Case{"/hl.png", "image/png"}, Case{"/wallpapers/a.webp", "image/webp"}})
    EXPECT_EQ(content_type_of(c.key), c.type) << c.key;
}

// Gives the encoder room for the worst case, then trims to the length it wrote into n. EXPECT_TRUE
// is used because the fatal ASSERT form can't stand in a function that returns a value.
std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

// A stream that does not decompress whole counts as a missing entry.
TEST(EmbeddedAssets, BrokenStreamsAreMissingEntries) {
  // The text is 10,000 + 3 = 10,003 bytes, more than two 4,096-byte buffers, so the good stream
  // also exercises the decoder's loop over several rounds of output.
  std::string good = compress(std::string(10'000, 'a') + "end");
  // With g the length of the good stream and half its half, the parts start at 0 (good), g (cut),
  // g + half (8 bytes of garbage) and g + half + 8 (good plus one byte). The offsets in the table
  // below follow this layout.
  std::string blob = good + good.substr(0, good.size() / 2) + "garbage!" + good + "x";
  const std::size_t g = good.size();
  const std::size_t half = g / 2;
  // The entries must stay sorted by key, because find_asset searches by halves; a new case put in
  // the wrong place could fail for the wrong reason.
  const AssetEntry files[] = {
      {"/cut", g, half, 10'003},                   // the stream ends early
      {"/good", 0, g, 10'003},
      {"/junk", g + half, 8, 8},                    // not brotli at all
      {"/out-of-range", 0, blob.size() + 1, 1},     // past the blob
      {"/trailing", g + half + 8, g + 1, 10'003},   // a whole stream and one byte more
      {"/wrong-size", 0, g, 10'004},
  };
  // The table only points at files and blob, so both have to outlive it.
  AssetTable t{files, {}, {}, reinterpret_cast<const unsigned char*>(blob.data()), blob.size()};
  EXPECT_TRUE(get_asset(t, "/good"));
  for (const char* key : {"/cut", "/junk", "/out-of-range", "/trailing", "/wrong-size"}) EXPECT_FALSE(get_asset(t, key)) << key;
  // Nothing to serve, not even the entry document.
  EXPECT_FALSE(serve_path(t, PageServing{"default-src 'self';", {}}, "/"));
}

TEST(AppContext, CarriesTheConfigurationAndThePage) {
  auto ctx = build_app_context_on_own_thread(kEmbeddedAssets);
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Harborlume Desktop");
  EXPECT_EQ(ctx->package.version, (SemVer{1, 0, 1, "", ""}));
  // The two comparisons pin the order on the patch number, which plain text comparison would get
  // wrong from 1.0.10 on.
  EXPECT_LT(ctx->package.version, (SemVer{1, 0, 2, "", ""}));
  EXPECT_GT(ctx->package.version, (SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(ctx->package.description, "A seamless bridge between IOS and Windows");
  EXPECT_EQ(ctx->config->main_window.label, "main");
  EXPECT_FALSE(ctx->config->main_window.visible);
  EXPECT_FALSE(ctx->config->main_window.decorations);
  EXPECT_EQ(ctx->config->main_window.min_width, 800u);
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 64u);
  // Four bytes a pixel, one each for red, green, blue and alpha: 16,384 for the 64 by 64 icon.
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 64u * 64u * 4u);
  EXPECT_FALSE(ctx->tray_icon);
  EXPECT_EQ(ctx->assets->files.size(), kEmbeddedAssets.files.size());
  ASSERT_EQ(ctx->config->deep_link_schemes.size(), 1u);
  EXPECT_EQ(ctx->config->deep_link_schemes[0], "harborlume");
  EXPECT_EQ(ctx->config->updater.pubkey.size(), 152u);
}

TEST(AppContext, VersionsParseStrictly) {
  EXPECT_TRUE(parse_semver("1.0.1"));
  // "+abc" is cut off first and "-beta.1" next, which leaves 1.2.3 for the three numbers.
  EXPECT_EQ(parse_semver("1.2.3-beta.1+abc")->pre, "beta.1");
  EXPECT_LT(*parse_semver("1.0.1-rc.1"), *parse_semver("1.0.1"));
  for (const char* bad : {"", "1", "1.0", "1.0.x", "01.0.1", "1..1", "1.0.1.2"}) EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace hl::embedded_ui
