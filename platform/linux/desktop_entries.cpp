/*
 * Registers the program with the desktop by writing desktop entries, and makes one of them the
 * default for a URL scheme in mimeapps.list. Both register functions build the Exec line first and
 * then hand the finished text to write_entry. For a scheme, mimeapps.list is then read, edited as
 * plain text by with_mime_default and written back atomically. Failures come back as message
 * strings, and a failure in the second half leaves the entry already written in place.
 */
#include "platform/desktop_entries.hpp"

#include <cctype>
#include <span>
#include <sstream>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// This name is both the entry's file name and the value written to mimeapps.list, so the two have
// to stay the same.
constexpr std::string_view kSchemeEntry = "harborlume.desktop";
constexpr std::string_view kSendEntry = "harborlume-send.desktop";

// The scheme is pasted into the entry and into mimeapps.list, so this also keeps line breaks, '='
// and ';' out of both. "1bad" fails on its first character. The casts matter because the cctype
// functions are undefined for negative char values.
bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

// The field code is added after the program has been put in Exec form, so it stays outside any
// quotes, as in "/opt/Harbor Lume/harborlume_desktop" %u.
std::expected<std::string, std::string> exec_of(const fs::path& program, std::string_view field_code) {
  auto line = desktop_exec_line(program, std::span<const std::string>{});
  if (!line) return std::unexpected("The program's path cannot be put on an Exec line: " + program.string());
  return *line + " " + std::string(field_code);
}

std::expected<void, std::string> write_entry(std::string_view name, const std::string& text) {
  auto dir = applications_dir();
  if (!dir) return std::unexpected(std::string("No folder for desktop entries (no local data folder)."));
  if (auto made = make_missing_dirs(*dir, fs::perms(0755)); !made) return std::unexpected(made.error());
  return write_file_atomic(*dir / std::string(name), text, {.mode = fs::perms(0644)});
}

}  // namespace

std::optional<fs::path> applications_dir() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "applications";
}

std::optional<fs::path> mime_defaults_file() {
  auto roaming = roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "mimeapps.list";
}

// Copies the text line by line and puts the wanted line where the first match in the section
// stood. Further matches there are dropped, so k=a; followed by k=b; ends as one line. Matches in
// other sections are left alone.
std::string with_mime_default(std::string_view mimeapps, std::string_view mime_type, std::string_view entry) {
  std::vector<std::string> lines;
  {
    std::istringstream in{std::string(mimeapps)};
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string wanted = std::string(mime_type) + "=" + std::string(entry) + ";";
  // The '=' belongs to the key, so that x-scheme-handler/hl does not match a line for
  // x-scheme-handler/hlx.
  const std::string key = std::string(mime_type) + "=";
  bool in_defaults = false, placed = false;
  std::size_t section_end = lines.size();  // where to add in [Default Applications]
  bool have_section = false;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (!line.empty() && line.front() == '[') {
      // The position counts lines in out, not in the input, because dropped lines make the two
      // differ.
      if (in_defaults && !placed) section_end = out.size();
      in_defaults = line == "[Default Applications]";
      if (in_defaults) have_section = true;
    } else if (in_defaults && line.starts_with(key)) {
      if (!placed) out.push_back(wanted);
      placed = true;
      continue;
    }
    out.push_back(line);
  }
  if (in_defaults && !placed) section_end = out.size();
  if (!placed) {
    if (have_section) {
      // After the section's last non-empty line.
      while (section_end > 0 && out[section_end - 1].empty()) --section_end;
      // With a header, one entry and a blank line, section_end starts at 3 and walks back to 2, so
      // the new line lands before the blank. The header is not empty, so the walk stops there at
      // the latest.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(section_end), wanted);
    } else {
      if (!out.empty() && !out.back().empty()) out.push_back("");
      out.push_back("[Default Applications]");
      out.push_back(wanted);
    }
  }
  std::string text;
  for (const std::string& line : out) text += line + "\n";
  return text;
}

std::expected<void, std::string> register_url_scheme(std::string_view scheme, const fs::path& program) {
  if (!valid_scheme(scheme)) return std::unexpected("\"" + std::string(scheme) + "\" is not a URL scheme.");
  auto exec = exec_of(program, "%u");
  if (!exec) return std::unexpected(exec.error());
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Harborlume Desktop\n"
      "Comment=Opens " + std::string(scheme) + ":// links in Harborlume\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=" + mime + ";\n";
  // The entry goes first, so that mimeapps.list is not pointed at an entry that could not be
  // written.
  if (auto written = write_entry(kSchemeEntry, entry); !written) return written;

  auto defaults = mime_defaults_file();
  if (!defaults) return std::unexpected(std::string("No folder for mimeapps.list (no roaming data folder)."));
  std::string old;
  std::error_code ec;
  if (fs::exists(*defaults, ec)) {
    auto bytes = read_file(*defaults);
    // Going on with an empty text here would overwrite the user's other associations; only a file
    // that does not exist counts as empty.
    if (!bytes) return std::unexpected("mimeapps.list cannot be read: " + bytes.error());
    old.assign(bytes->begin(), bytes->end());
  }
  if (auto made = make_missing_dirs(defaults->parent_path(), fs::perms(0755)); !made) return std::unexpected(made.error());
  return write_file_atomic(*defaults, with_mime_default(old, mime, kSchemeEntry), {.mode = fs::perms(0644)});
}

// Writes just the entry and leaves mimeapps.list alone, so registering it does not make it the
// default for files or folders.
std::expected<void, std::string> register_send_with_entry(const fs::path& program) {
  // One path per start, as the file manager hands it.
  auto exec = exec_of(program, "%f");
  if (!exec) return std::unexpected(exec.error());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Send with Harborlume\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      // Every file (all are application/octet-stream at heart) and every folder.
      "MimeType=application/octet-stream;inode/directory;\n";
  return write_entry(kSendEntry, entry);
}

}  // namespace hl::platform
