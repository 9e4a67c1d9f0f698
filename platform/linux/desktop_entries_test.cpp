/*
 * Tests the desktop entries, the mimeapps.list edit and the file-backed registry. The edit is a
 * pure text function and is checked by a table anywhere. The other two tests write real files
 * under the user's folders, so they skip themselves unless the test run has set its own
 * environment. They read the resulting files back to check their text or permissions.
 */
#include "platform/desktop_entries.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/registry.hpp"

namespace hl::platform {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the searches on the result then fail
// the test.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MimeDefaults, SetsTheSchemesDefaultAndKeepsEverythingElse) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Each row compares the whole output, so a lost line or a changed blank line fails as well as a
  // wrong default.
  const Case cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/hl=hl.desktop;\n"},
      {"[Added Associations]\ntext/plain=ed.desktop;\n",
       "[Added Associations]\ntext/plain=ed.desktop;\n\n[Default Applications]\nx-scheme-handler/hl=hl.desktop;\n"},
      // An older choice is replaced in place; other defaults and sections stay.
      {"[Default Applications]\ntext/html=web.desktop;\nx-scheme-handler/hl=old.desktop;\n[Removed Associations]\na/b=c;\n",
       "[Default Applications]\ntext/html=web.desktop;\nx-scheme-handler/hl=hl.desktop;\n[Removed Associations]\na/b=c;\n"},
      // Added at the end of the section, not after the next one.
      {"[Default Applications]\ntext/html=web.desktop;\n\n[Added Associations]\na/b=c;\n",
       "[Default Applications]\ntext/html=web.desktop;\nx-scheme-handler/hl=hl.desktop;\n\n[Added Associations]\na/b=c;\n"},
      // A longer type that merely begins alike is someone else's.
      {"[Default Applications]\nx-scheme-handler/hlx=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/hlx=other.desktop;\nx-scheme-handler/hl=hl.desktop;\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_mime_default(c.before, "x-scheme-handler/hl", "hl.desktop"), c.after) << c.before;
}

// Only inside the test run's own home folder, never the developer's.
bool in_test_home() { return std::getenv("HL_SOURCE_DIR") != nullptr; }

TEST(DesktopEntries, SchemeHandlerAndSendWithEntries) {
  if (!in_test_home()) GTEST_SKIP() << "run through ctest";
  // The blank in the path makes the quotes on the Exec line necessary.
  const fs::path program = "/opt/Harbor Lume/harborlume_desktop";
  ASSERT_TRUE(register_url_scheme("harborlume", program));
  auto dir = applications_dir();
  ASSERT_TRUE(dir);
  std::string scheme = slurp(*dir / "harborlume.desktop");
  // The line breaks on both sides of the searched text make it match a whole line, not part of a
  // longer one.
  EXPECT_NE(scheme.find("\nExec=\"/opt/Harbor Lume/harborlume_desktop\" %u\n"), std::string::npos) << scheme;
  EXPECT_NE(scheme.find("\nMimeType=x-scheme-handler/harborlume;\n"), std::string::npos);
  EXPECT_NE(slurp(*mime_defaults_file()).find("x-scheme-handler/harborlume=harborlume.desktop;"), std::string::npos);

  ASSERT_TRUE(register_send_with_entry(program));
  std::string send = slurp(*dir / "harborlume-send.desktop");
  EXPECT_NE(send.find("\nName=Send with Harborlume\n"), std::string::npos);
  EXPECT_NE(send.find("\nExec=\"/opt/Harbor Lume/harborlume_desktop\" %f\n"), std::string::npos);
  EXPECT_NE(send.find("\nMimeType=application/octet-stream;inode/directory;\n"), std::string::npos);

  // Both calls are refused before anything is written: the first for its leading digit, the second
  // because a line break in the path would start a second Exec line.
  EXPECT_FALSE(register_url_scheme("1bad", program));
  EXPECT_FALSE(register_url_scheme("harborlume", "/opt/line\nExec=evil"));
}

TEST(Registry, KeysAndValuesWithoutRegardToCase) {
  if (!in_test_home()) GTEST_SKIP() << "run through ctest";
  auto file = registry_file();
  ASSERT_TRUE(file);
  // A file left from an earlier run would already hold the key, and the first check below needs it
  // to be absent.
  fs::remove(*file);
  const std::string key = R"(Software\Classes\*\shell\Harborlume)";
  EXPECT_FALSE(registry_set_string(key, "", "x"));  // no key yet
  ASSERT_TRUE(registry_create_key(key));
  ASSERT_TRUE(registry_set_string(key, "", "Send with Harborlume"));
  ASSERT_TRUE(registry_set_string(key, "Icon", "\"/p\",0"));
  ASSERT_TRUE(registry_create_key(R"(SOFTWARE\classes\*\SHELL\harborlume)"));  // the same key
  // Key and value name differ from the earlier ones only in case, so this must replace Icon and
  // not add a second value.
  ASSERT_TRUE(registry_set_string(R"(software\classes\*\shell\harborlume)", "ICON", "\"/q\",0"));
  using Got = std::optional<std::string>;
  // There are two layers: the outer result says whether the registry could be read, the inner
  // optional whether the value exists. The "error" fallback keeps a failed read from passing as a
  // missing value.
  EXPECT_EQ(registry_get_string(key, "icon").value_or(Got{"error"}), Got("\"/q\",0"));
  EXPECT_EQ(registry_get_string(key, "").value_or(Got{"error"}), Got("Send with Harborlume"));
  EXPECT_EQ(registry_get_string(key, "missing").value_or(Got{"error"}), Got());
  EXPECT_EQ(registry_get_string("Software\\Other", "").value_or(Got{"error"}), Got());
  // A leading or doubled backslash makes an empty key name, which is refused.
  EXPECT_FALSE(registry_create_key("\\Software"));
  EXPECT_FALSE(registry_create_key("Software\\\\x"));
  EXPECT_EQ(fs::status(*file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A damaged file is refused and left as it is.
  { std::ofstream(*file) << "{not json"; }
  EXPECT_FALSE(registry_create_key(key));
  EXPECT_FALSE(registry_get_string(key, ""));
  EXPECT_EQ(slurp(*file), "{not json");
  // The damaged file would make every later registry call in this home fail.
  fs::remove(*file);
}

}  // namespace
}  // namespace hl::platform
