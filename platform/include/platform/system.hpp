#pragma once

// Facts about this computer: its name, its network adapters and their IPv4
// addresses, the priority of this process and how its heap keeps memory, the
// power supply, and two small socket probes used to choose the LAN address and
// the ports.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hl::platform {

// The computer's host name; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> computer_name();

// Operational status of an adapter, with the numbering of the interface MIB.
enum class OperStatus : int {
  up = 1,
  down = 2,
  testing = 3,
  unknown = 4,
  dormant = 5,
  not_present = 6,
  lower_layer_down = 7,
};

// One address of one adapter (an adapter with two addresses gives two entries).
struct AdapterAddress {
  std::string friendly_name;  // what the user calls the adapter (here: its alias, else its name)
  std::string adapter_id;     // stable identifier of the adapter (here: the interface name)
  std::string address;        // dotted IPv4 or textual IPv6
  bool ipv4 = false;
  bool point_to_point = false;
  OperStatus status = OperStatus::unknown;
};

// Every adapter address in the order the system lists them.
std::expected<std::vector<AdapterAddress>, std::string> adapter_addresses();

// Raises this process a little above normal priority (best effort; false when
// the system refused).
bool raise_process_priority();

// Gives the calling thread the lowest priority of normal threads, for work
// done ahead that nobody waits for: it does not take a processor from a
// thread that wants one (best effort; false when the system refused).
bool lower_this_thread_priority();

// Keeps large freed buffers in the heap for the next request instead of giving
// them back to the system at once: a pushed picture passes through some tens
// of megabytes of buffers, and memory that was given back costs a page fault
// per 4 KiB when it is touched again, which on a virtual machine is slower
// than all the decoding. What is kept stays bounded. Call before any thread
// starts.
void keep_large_buffers_for_reuse();

// Readies the heap for a burst of small allocations of about `bytes` in all
// (a long list read back): the heap grows by that much at once, made present
// in one step, instead of a page fault per 4 KiB as the allocations first
// touch it. Best effort.
void ready_heap_for(std::size_t bytes);

// Gives the heap's free memory back to the system (what the heap keeps for
// reuse, above): once the program is idle, the buffers of a transfer that
// ended would otherwise stay resident for good.
void return_free_memory();

// The power supply as the system reports it, numbered like the Windows
// SYSTEM_POWER_STATUS: ac_line_status 0 offline, 1 online, 255 unknown;
// battery_flag 128 means no system battery, 255 unknown; battery_life_percent
// 0 to 100, 255 unknown. Read from /sys/class/power_supply, or from the folder
// an absolute $HL_POWER_SUPPLY_DIR names (laid out the same way).
struct PowerStatus {
  std::uint8_t ac_line_status = 255;
  std::uint8_t battery_flag = 255;
  std::uint8_t battery_life_percent = 255;
};
std::expected<PowerStatus, std::string> power_status();

// The local IPv4 address a UDP socket gets when it is connected toward
// host:port (no packet is sent); none when any step fails.
std::optional<std::string> outbound_ipv4_toward(const std::string& host, std::uint16_t port);

// Whether a TCP listener can bind 0.0.0.0 at port right now (closed at once).
bool can_bind_tcp(std::uint16_t port);

}  // namespace hl::platform
