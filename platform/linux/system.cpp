#include "platform/system.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/encoding.hpp"
#include "large_pages.hpp"

namespace hl::platform {
namespace fs = std::filesystem;

namespace {

// Blocks from this size on are mappings of their own (keep_large_buffers_for_reuse).
constexpr int kMmapThreshold = 32 << 20;

std::string read_first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

OperStatus oper_status_of(const std::string& ifname) {
  std::string s = read_first_line(fs::path("/sys/class/net") / ifname / "operstate");
  if (s == "up") return OperStatus::up;
  if (s == "down") return OperStatus::down;
  if (s == "testing") return OperStatus::testing;
  if (s == "dormant") return OperStatus::dormant;
  if (s == "notpresent") return OperStatus::not_present;
  if (s == "lowerlayerdown") return OperStatus::lower_layer_down;
  return OperStatus::unknown;
}

struct IfaddrsDeleter {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<std::string> computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::expected<std::vector<AdapterAddress>, std::string> adapter_addresses() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0)
    return std::unexpected("The adapter list could not be read: " + std::error_code(errno, std::generic_category()).message() + ".");
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
  std::vector<AdapterAddress> out;
  for (ifaddrs* p = raw; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_name == nullptr) continue;
    int family = p->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, src, text, sizeof text) == nullptr) continue;
    AdapterAddress a;
    a.adapter_id = p->ifa_name;
    std::string alias = read_first_line(fs::path("/sys/class/net") / a.adapter_id / "ifalias");
    a.friendly_name = alias.empty() ? a.adapter_id : alias;
    a.address = text;
    a.ipv4 = family == AF_INET;
    a.point_to_point = (p->ifa_flags & IFF_POINTOPOINT) != 0;
    a.status = oper_status_of(a.adapter_id);
    out.push_back(std::move(a));
  }
  return out;
}

bool raise_process_priority() {
  // "Above normal" is a small step; an unprivileged process may not be allowed
  // to take it, which is fine.
  return ::setpriority(PRIO_PROCESS, 0, -5) == 0;
}

bool lower_this_thread_priority() {
  // A nice value is the thread's own on Linux. Not SCHED_IDLE: a processor
  // that runs only such a thread counts as idle, so a woken thread is put
  // there and waits until its system call (which may be long) returns.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

void keep_large_buffers_for_reuse() {
  // Blocks up to 32 MiB come from the heap (larger ones are still mapped and
  // unmapped on their own), and a heap keeps up to 64 MiB free at its top.
  // One heap for all threads: the heap of a thread of its own is given back
  // whole once it is free, however large the threshold, and with a heap per
  // thread each would keep that much.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_ARENA_MAX, 1);
}

void ready_heap_for(std::size_t bytes) {
  // Freed at once, the block goes back to the heap's top, which the heap keeps
  // (keep_large_buffers_for_reuse): the allocations that follow are cut from
  // it. A block past the mapping threshold would be a mapping of its own,
  // given back whole, and of no use: a larger burst gets what is below it.
  if (bytes == 0) return;
  bytes = std::min(bytes, static_cast<std::size_t>(kMmapThreshold) - 4096);
  void* block = std::malloc(bytes);
  if (!block) return;
  make_present_at_once(block, bytes);
  std::free(block);
}

void return_free_memory() { ::malloc_trim(0); }

std::expected<PowerStatus, std::string> power_status() {
  std::error_code ec;
  fs::path root = "/sys/class/power_supply";
  if (const char* v = std::getenv("HL_POWER_SUPPLY_DIR"); v != nullptr && *v != '\0' && fs::path(v).is_absolute())
    root = v;
  PowerStatus st;
  bool any_mains = false, mains_online = false, battery = false;
  if (fs::is_directory(root, ec)) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string type = read_first_line(entry.path() / "type");
      if (type == "Mains" || type == "USB") {
        any_mains = true;
        if (read_first_line(entry.path() / "online") == "1") mains_online = true;
      } else if (type == "Battery" && !battery) {
        if (read_first_line(entry.path() / "scope") == "Device") continue;  // a mouse or a headset
        battery = true;
        std::string cap = read_first_line(entry.path() / "capacity");
        if (!cap.empty() && cap.find_first_not_of("0123456789") == std::string::npos && cap.size() <= 3) {
          int v = std::stoi(cap);
          if (v >= 0 && v <= 100) st.battery_life_percent = static_cast<std::uint8_t>(v);
        }
        std::string status = read_first_line(entry.path() / "status");
        if (status == "Charging") st.battery_flag = 8;
        else if (st.battery_life_percent != 255 && st.battery_life_percent <= 5) st.battery_flag = 4;
        else if (st.battery_life_percent != 255 && st.battery_life_percent <= 33) st.battery_flag = 2;
        else st.battery_flag = 1;
        if (status == "Charging" || status == "Full" || status == "Not charging") {
          mains_online = true;
          any_mains = true;
        }
      }
    }
  }
  if (!battery) st.battery_flag = 128;
  st.ac_line_status = any_mains ? (mains_online ? 1 : 0) : (battery ? 0 : 1);
  return st;
}

std::optional<std::string> outbound_ipv4_toward(const std::string& host, std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::nullopt;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1) return std::nullopt;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &got.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

bool can_bind_tcp(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  // Like the LAN server's own listener (address reuse on): a port with only
  // closing connections is free, one with a listener is taken.
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  return ::listen(s.fd, 1) == 0;
}

}  // namespace hl::platform
