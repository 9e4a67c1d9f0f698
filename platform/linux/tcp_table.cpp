#include "platform/tcp_table.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kListenState = "0A";

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Socket inode -> owning process, for the inodes asked about, from the open
// files of every process this account may look into.
std::map<std::uint64_t, std::uint32_t> owners_of(const std::map<std::uint64_t, std::uint32_t>& wanted) {
  std::map<std::uint64_t, std::uint32_t> found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid_text = proc.path().filename().string();
    if (!parse_decimal(pid_text)) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      auto inode = parse_decimal(std::string_view(target).substr(8, target.size() - 9));
      if (inode && wanted.contains(*inode)) found[*inode] = static_cast<std::uint32_t>(*parse_decimal(pid_text));
    }
    if (found.size() == wanted.size()) break;
  }
  return found;
}

}  // namespace

std::optional<std::vector<TcpListener>> ipv4_tcp_listeners() {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  std::vector<TcpListener> rows;
  std::map<std::uint64_t, std::uint32_t> inodes;  // inode -> row index
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != kListenState) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto addr = parse_hex(std::string_view(local).substr(0, colon));
    auto port = parse_hex(std::string_view(local).substr(colon + 1));
    if (!addr || !port || *port > 0xFFFF) continue;
    // The address is the kernel's in-memory word: its first byte is the low one.
    const std::uint32_t a = static_cast<std::uint32_t>(*addr);
    TcpListener row;
    row.local_address = std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
                        std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 24) & 0xFF);
    row.local_port = static_cast<std::uint16_t>(*port);
    if (auto ino = parse_decimal(inode); ino && *ino != 0) inodes[*ino] = static_cast<std::uint32_t>(rows.size());
    rows.push_back(std::move(row));
  }
  if (!inodes.empty()) {
    auto owners = owners_of(inodes);
    for (const auto& [ino, index] : inodes)
      if (auto it = owners.find(ino); it != owners.end()) rows[index].owning_pid = it->second;
  }
  return rows;
}

}  // namespace hl::platform
