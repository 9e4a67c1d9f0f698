#include "transfer/uploads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "core/encoding.hpp"
#include "core/global.hpp"
#include "core/json.hpp"
#include "core/work_in_flight.hpp"
#include "lib/account.hpp"
#include "lib/text.hpp"
#include "logging/console.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "receive_folder/receive_folder.hpp"
#include "server/raw_connection.hpp"
#include "state/receive_dir.hpp"
#include "transfer/spare_file.hpp"
#include "transfer/transfer_history/history.hpp"
#include "transfer/transfer_names/names.hpp"
#include "transfer/transfer_tables/incoming.hpp"
#include "transfer/transfer_tables/ranges.hpp"

namespace hl::transfer {
namespace fs = std::filesystem;

// How the room on a disk is asked; tests set another
// (testing/upload_hooks.hpp, the same type).
using DiskSpaceProbe = std::function<std::expected<platform::DiskSpace, std::string>(const fs::path&)>;

namespace {

// Paths of the PC in a reply may hold bytes that are not UTF-8; they show as U+FFFD.
RouteReply json_reply(const nlohmann::json& body) {
  return RouteReply{200, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

RouteReply refused(std::string_view error) {
  return json_reply(nlohmann::json{{"error", std::string(error)}, {"success", false}});
}

bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_space(*text).empty(); }

std::string last_part(const std::string& rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

std::optional<std::string> first_folder(const std::string& rel_path) {
  const std::size_t slash = rel_path.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return rel_path.substr(0, slash);
}

RouteReply init_reply(const transfer_tables::RangeList& resume) {
  return json_reply(nlohmann::json{{"accepted", true},
                                   {"resume", transfer_tables::resume_ranges_json(resume)},
                                   {"success", true},
                                   {"tcp_port", TCP_DATA_PORT.get()}});
}

void print_init(const std::string& transfer_id, std::uint64_t total_size, const fs::path& temp_path) {
  out_line("📦 stream init " + transfer_id + " (" + std::to_string(total_size) + " bytes) → " + temp_path.string());
}

// The folder stays inside the receive folder once links are resolved (a link
// the user made inside it could point elsewhere).
bool stays_inside(const fs::path& folder, const fs::path& receive) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(receive, ec);
  if (ec) return false;
  auto r = root.begin(), f = real.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == real.end() || *f != *r) return false;
  return true;
}

constexpr std::string_view kLeaves = "path leaves the receive folder";
constexpr std::string_view kStillMoving =
    "move failed: the file is still being put in place by an earlier complete; ask again when it is done";
constexpr std::string_view kNameTooLong = "name too long";

// Whether `level` is a folder the user's files may go into: a folder of this
// account itself, not a link to one. In a folder others may write (a shared
// folder with the sticky bit), a folder of that name made by another account
// is theirs: a file put there would be theirs to read, replace or take.
bool own_folder(const fs::path& level) {
  struct stat st{};
  return ::lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Creates the folders of a received file one level at a time below the
// receive folder, checking each level before going into it, so that nothing
// is created through a link that leads out. A level whose name is taken by
// anything but a folder of the user's own (a file, a link, another account's
// folder) takes the first free numbered name, as a file would. Gives the
// folder the file goes into, or the reason it cannot.
std::expected<fs::path, std::string> make_folders_inside(const fs::path& receive,
                                                         const std::vector<std::string>& folders) {
  (void)platform::make_missing_dirs(receive, fs::perms(0755));
  fs::path at = receive;
  for (const auto& part : folders) {
    fs::path level;
    for (std::uint64_t n = 0;; ++n) {
      const std::string name = n == 0 ? part : transfer_names::numbered_name(part, n);
      if (name.size() > kNameMax) return std::unexpected(std::string(kNameTooLong));
      level = at / name;
      if (::mkdir(level.c_str(), 0755) != 0) {
        if (errno == ENAMETOOLONG) return std::unexpected(std::string(kNameTooLong));
        if (errno != EEXIST) break;  // a failure that shows in the move
      }
      // Made now, or there already (also when another made it meanwhile):
      // used only when it is the user's own folder.
      if (own_folder(level)) break;
    }
    if (!stays_inside(level, receive)) return std::unexpected(std::string(kLeaves));
    at = level;
  }
  return at;
}

// Puts the finished file in place under the first free name: the name itself,
// then "stem (1).ext", "stem (2).ext", ... Each try never replaces a file, so
// an existing file is never overwritten, also when another writer takes a
// name between two tries. A folder on another drive (the receive folder, or
// a drive mounted inside it) gets the file copied once, into a hidden file
// of that folder itself, so that naming it stays on that drive.
std::expected<fs::path, std::string> move_into_place(const fs::path& temp_path, const fs::path& dest) {
  const fs::path folder = dest.parent_path();
  const std::string name = dest.filename().string();
  bool too_long = false;
  auto moved = platform::move_to_first_free_name(
      temp_path,
      [&](std::uint64_t n) -> std::optional<fs::path> {
        fs::path target = n == 0 ? dest : folder / transfer_names::numbered_name(name, n);
        too_long = target.filename().native().size() > kNameMax;
        if (too_long) return std::nullopt;
        return target;
      });
  if (moved) return *moved;
  return std::unexpected(too_long ? std::string(kNameTooLong) : moved.error().text);
}

// The end of the upload in its history row: the row announced for it, or
// the one the phone made; without either, nothing is sent.
void end_row(const IncomingStream& upload, std::string_view status, std::optional<std::string> filename,
             const std::string& token) {
  if (upload.upload_row)
    transfer_history::patch_history(upload.upload_row, status, std::move(filename), token);
  else if (upload.history_id)
    transfer_history::patch_history(transfer_history::history_row_named(*upload.history_id), status, std::move(filename), token);
}

// What the temporary file's name is made of: the id, "__", the cleaned name,
// cut (at a character boundary) so that the whole stays within one name's
// limit (the scheme's name cuts it further for its own parts).
std::string temp_file_name(const std::string& id, const std::string& name) {
  std::string out = id + "__";
  const std::size_t room = kNameMax > out.size() ? kNameMax - out.size() : 0;
  std::size_t keep = std::min(room, name.size());
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return out + name.substr(0, keep);
}

Global<DiskSpaceProbe>& probe_slot() {
  static Global<DiskSpaceProbe> slot{DiskSpaceProbe{[](const fs::path& p) { return platform::disk_space(p); }}};
  return slot;
}

// The nearest folder of `path` (itself or a parent) that exists: a receive
// folder not made yet takes its room where it will be made.
fs::path existing_folder(fs::path path) {
  std::error_code ec;
  while (!fs::exists(path, ec) && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Room on one disk for `size` bytes more: a margin stays free. `where` names
// the disk in the refusal.
std::expected<void, std::string> room_on(const platform::DiskSpace& space, std::uint64_t size, std::string_view where) {
  const std::uint64_t margin = std::min(kDiskMarginMax, space.total / 20);
  if (space.available < margin || space.available - margin < size)
    return std::unexpected("not enough free disk space" + std::string(where) + ": " + std::to_string(size) +
                           " bytes announced, " + std::to_string(space.available) + " free, " +
                           std::to_string(margin) + " kept free");
  return {};
}

// Room for a new upload of `size` bytes: on the disk of the temporary files,
// where it is received, and, when the receive folder lies on another one,
// there too, where completing it copies it. A disk that cannot say leaves
// the answer to the disk's own refusal.
std::expected<void, std::string> check_room(std::uint64_t size) {
  if (size == 0) return {};
  const DiskSpaceProbe probe = probe_slot().get();
  auto temp = probe(transfer_tables::stream_temp_dir());
  if (temp)
    if (auto room = room_on(*temp, size, ""); !room) return room;
  auto receive = probe(existing_folder(effective_receive_dir()));
  if (!receive || (temp && temp->device == receive->device)) return {};
  return room_on(*receive, size, " in the receive folder");
}

// The first part of rel_path (or the file name) longer than one name may be.
std::optional<std::string_view> part_too_long(std::string_view rel_path) {
  while (!rel_path.empty()) {
    const std::size_t slash = rel_path.find('/');
    const std::string_view part = rel_path.substr(0, slash);
    if (part.size() > kNameMax) return part;
    rel_path = slash == std::string_view::npos ? std::string_view{} : rel_path.substr(slash + 1);
  }
  return std::nullopt;
}

RouteReply completed_reply(const transfer_tables::CompletedUpload& done) {
  return json_reply(nlohmann::json{{"destination", done.destination.string()},
                                   {"filename", done.rel_path},
                                   {"success", true},
                                   {"total_bytes", done.total_size}});
}

// The completes running now, which quitting waits for.
WorkInFlight& completes_in_flight() {
  static WorkInFlight* c = new WorkInFlight;  // the handler threads outlive static destruction
  return *c;
}

// Refused now what completing could not name, before any byte travels: the
// file's name, or a part of its path, longer than one name may be.
std::optional<RouteReply> refuse_long_names(const std::string& name, const std::string& rel_path) {
  const std::optional<std::string_view> long_part = name.size() > kNameMax ? std::nullopt : part_too_long(rel_path);
  if (name.size() <= kNameMax && !long_part) return std::nullopt;
  err_line("❌ temp create failed: " + std::make_error_code(std::errc::filename_too_long).message() + " (os error " +
           std::to_string(ENAMETOOLONG) + ")" +
           (long_part ? ": a name in its path has " + std::to_string(long_part->size()) + " bytes, " +
                            std::to_string(kNameMax) + " at most"
                      : std::string()));
  return refused("temp create failed");
}

// A known id resumes, and then only the same file: its temporary file and
// what has arrived are left exactly as they are.
RouteReply resume_upload(const std::string& id, const IncomingStream& known, const TransferInitRequest& request,
                         const std::string& rel_path) {
  if (known.total_size != request.total_size || known.rel_path != rel_path) {
    err_line("🔒 stream init " + id + " refused: the id belongs to another upload");
    return refused("transfer id in use by another upload");
  }
  print_init(id, known.total_size, known.temp_path);
  return init_reply(transfer_tables::missing_ranges(known.received_ranges, known.total_size));
}

// The new upload into the table, within the limits on open uploads and the
// bytes they still have to receive; the reply when it is not added (an id
// announced twice at once resumes).
std::optional<RouteReply> register_upload(const std::string& id, IncomingStream entry,
                                          const TransferInitRequest& request, const std::string& rel_path) {
  const transfer_tables::PutOutcome put =
      transfer_tables::put_incoming_if_absent(id, std::move(entry), transfer_tables::UploadLimits{kMaxOpenUploads, kMaxOutstandingBytes});
  switch (put.result) {
    case transfer_tables::PutIncoming::added:
      return std::nullopt;
    case transfer_tables::PutIncoming::present:  // announced twice at once
      if (auto known = transfer_tables::find_incoming(id)) return resume_upload(id, *known, request, rel_path);
      err_line("🔒 stream init " + id + " refused: the id belongs to another upload");
      return refused("transfer id in use by another upload");
    case transfer_tables::PutIncoming::too_many_open:
      err_line("❌ stream init " + id + " refused: " + std::to_string(put.others_open) +
               " uploads are open already, the most there may be");
      return refused("too many uploads open");
    case transfer_tables::PutIncoming::over_outstanding:
      err_line("❌ preallocate failed: the open uploads still have to receive " +
               std::to_string(put.others_outstanding) + " bytes; " + std::to_string(request.total_size) +
               " more would pass the limit of " + std::to_string(kMaxOutstandingBytes));
      return refused("preallocate failed");
  }
  return std::nullopt;
}

// The registered upload's temporary file, created with its room reserved;
// the refusal when it fails, the upload then forgotten and its file gone.
std::optional<RouteReply> reserve_temp_file(const std::string& id, const fs::path& temp_path, std::uint64_t size) {
  auto forget = [&] {
    std::error_code ec;
    fs::remove(temp_path, ec);  // a reservation that failed takes no room
    (void)transfer_tables::take_incoming(id);
  };
  auto file = open_new_temp_file(temp_path);
  if (!file) {
    (void)transfer_tables::take_incoming(id);
    err_line("❌ temp create failed: " + file.error());
    return refused("temp create failed");
  }
  if (auto sized = file->set_length_reserved(size); !sized) {
    file->close();
    forget();
    err_line("❌ preallocate failed: " + sized.error());
    return refused("preallocate failed");
  }
  file->close();
  return std::nullopt;
}

}  // namespace

void set_disk_space_probe_for_testing(DiskSpaceProbe probe) {
  probe_slot().set(probe ? std::move(probe) : DiskSpaceProbe{[](const fs::path& p) { return platform::disk_space(p); }});
}

bool is_valid_transfer_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxTransferIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

RouteReply stream_init(const TransferInitRequest& request, const PairingSession& session) {
  const std::string& id = request.transfer_id;
  if (!is_valid_transfer_id(id)) return refused("bad transfer id");
  std::optional<std::string> history_id;
  if (!blank(request.history_record_id)) history_id = request.history_record_id;
  const std::string name = transfer_names::sanitize_filename(request.filename);
  const std::string rel_path = blank(request.relative_path) ? name : transfer_names::sanitize_relative_path(*request.relative_path);
  if (auto too_long = refuse_long_names(name, rel_path)) return *too_long;
  // Refused before any byte travels to a folder the file could not be put in.
  if (auto folder = receive_folder::check_receive_folder(); !folder) {
    err_line("❌ stream init " + id + " refused: " + folder.error());
    return refused(folder.error());
  }
  // Every step of this upload from here on is its own, one at a time.
  const transfer_tables::UploadTurn turn(id);

  if (auto known = transfer_tables::find_incoming(id)) return resume_upload(id, *known, request, rel_path);
  // A fresh hidden name of the one scheme of temporary files: random, so two
  // uploads never share one, and with this process's id, so that the sweep
  // of a later start takes what this run leaves.
  const fs::path temp_path = platform::temp_name_beside(transfer_tables::stream_temp_dir() / temp_file_name(id, name));
  if (auto room = check_room(request.total_size); !room) {
    err_line("❌ preallocate failed: " + room.error());
    return refused("preallocate failed");
  }

  // Registered before its file is touched, so that the sweep of leftover
  // files never takes the file of an upload being announced.
  const std::optional<std::string> token = history_id ? std::nullopt : account_token();
  transfer_history::HistoryRowRef row;
  if (token)
    row = transfer_history::make_history_row(transfer_history::HistoryFields{session.user_id, last_part(rel_path), first_folder(rel_path),
                                         session.phone_uuid, session.pc_uuid, request.total_size},
                           *token, [id](const std::string& row_id) { transfer_tables::set_incoming_history_id(id, row_id); },
                           transfer_history::InsertLimit::upload);
  if (auto not_added = register_upload(
          id, IncomingStream{temp_path, {}, request.total_size, rel_path, history_id, row}, request, rel_path))
    return *not_added;
  if (auto failed = reserve_temp_file(id, temp_path, request.total_size)) return *failed;

  // Off the reply: the phone may send its bytes while the row is on its way.
  if (row) transfer_history::create_history(row);
  print_init(id, request.total_size, temp_path);
  return init_reply({});
}

RouteReply stream_complete(const std::string& transfer_id) {
  const WorkInFlight::Token counted = completes_in_flight().enter();
  const std::string token = account_token().value_or("");
  // A complete asked again while the first runs is answered at once, as a
  // move that did not happen yet, which the phone asks again after; asked
  // after the first, it gets the first one's answer.
  const std::unique_ptr<transfer_tables::UploadTurn> turn = transfer_tables::UploadTurn::for_complete(transfer_id);
  if (!turn) return refused(kStillMoving);
  auto entry = transfer_tables::find_incoming(transfer_id);
  if (!entry) {
    if (auto done = transfer_tables::find_completed(transfer_id)) return completed_reply(*done);
    return refused("unknown transfer");
  }
  if (!transfer_tables::covers_exactly(entry->received_ranges, entry->total_size)) {
    return json_reply(nlohmann::json{{"error", "incomplete"},
                                     {"received", transfer_tables::received_byte_count(entry->received_ranges)},
                                     {"success", false},
                                     {"total", entry->total_size}});
  }
  auto fail = [&](const std::string& why) {
    end_row(*entry, "failed", std::nullopt, token);
    // Said here too: the bytes stay in the temporary folder, and the person at
    // the PC would otherwise learn of it only from the phone.
    err_line("❌ upload " + transfer_id + " received whole but not put in place: " + why);
    return refused("move failed: " + why);
  };

  const fs::path receive = effective_receive_dir();
  if (!transfer_names::is_plain_relative_path(entry->rel_path)) return fail(std::string(kLeaves));
  std::vector<std::string> parts;
  std::string_view rest = entry->rel_path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  const std::string file_name = parts.back();
  parts.pop_back();
  auto folder = make_folders_inside(receive, parts);
  if (!folder) return fail(folder.error());
  const fs::path dest = *folder / file_name;

  // What is put in place is on the disk first.
  if (auto f = platform::OpenFile::open_for_writing(entry->temp_path, false)) (void)f->sync();
  auto moved = move_into_place(entry->temp_path, dest);
  if (!moved) return fail(moved.error());

  const std::string final_name = moved->filename().string();
  const bool renamed = final_name != last_part(entry->rel_path);
  end_row(*entry, "successful", renamed ? std::optional<std::string>(final_name) : std::nullopt, token);
  transfer_tables::CompletedUpload done{*moved, entry->rel_path, entry->total_size};
  transfer_tables::finish_incoming(transfer_id, done);
  out_line("✅ stream complete " + printable(transfer_id) + " → " + moved->string());
  return completed_reply(done);
}

RouteReply stream_abort(const std::string& transfer_id) {
  const transfer_tables::UploadTurn turn(transfer_id);
  if (auto entry = transfer_tables::take_incoming(transfer_id)) {
    std::error_code ec;
    fs::remove(entry->temp_path, ec);
    if (auto token = account_token()) end_row(*entry, "failed", std::nullopt, *token);
  }
  return json_reply(nlohmann::json{{"success", true}});
}

bool wait_for_completes(std::chrono::steady_clock::time_point deadline) {
  return completes_in_flight().wait_idle(deadline);
}

}  // namespace hl::transfer
