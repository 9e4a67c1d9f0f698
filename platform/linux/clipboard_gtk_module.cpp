// The clipboard module (lib/harborlume/clipboard.so): GTK is mapped only by a
// program whose session has a display. Every GTK call is made on the
// process's GTK thread (gtk_thread.hpp), reached with g_main_context_invoke;
// the callers' threads wait for the answer, which GTK itself bounds in time.
#include "clipboard_gtk_module.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>

#include "platform/modules.hpp"

namespace hl::platform {
namespace {

// How long a caller waits for the owner of the selection: a program that
// stopped answering must not hold a capture or a push for good.
constexpr std::chrono::seconds kAnswerWait{5};

void on_gtk_thread(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// A read of at least this many bytes gives the memory it went through back to
// the system once it is over.
constexpr std::uint64_t kGiveBackFrom = std::uint64_t{1} << 20;

// A bounded read answers itself, when its owner falls silent this long; its
// caller waits up to kBoundedReadWait for that answer (a large picture takes
// its time to come).
constexpr guint kReadSilence = 5;  // seconds
constexpr std::chrono::seconds kBoundedReadWait{60};

// One answer from the GTK thread, kept alive by both sides.
template <class T>
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by `mutex`
  void give(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
    cv.notify_all();
  }
  std::optional<T> take(std::chrono::seconds wait = kAnswerWait) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, wait, [&] { return value.has_value(); });
    return std::move(value);
  }
};

// Runs `start` on the GTK thread with the answer to fill (at once or from a
// GTK callback) and waits for it.
template <class T, class Start>
std::expected<T, std::string> ask(Start start) {
  auto answer = std::make_shared<Answer<std::expected<T, std::string>>>();
  on_gtk_thread([answer, start = std::move(start)]() mutable { start(answer); });
  auto got = answer->take();
  if (!got) return std::unexpected(std::string("The desktop's clipboard did not answer in time."));
  return std::move(*got);
}

template <class T>
using Reply = std::shared_ptr<Answer<std::expected<T, std::string>>>;

using BoundedReply = std::shared_ptr<Answer<std::expected<SelectionBytes, SelectionReadError>>>;

// One type read from the selection's owner here rather than by GTK, which
// gathers the whole of it however large and keeps its buffer about a second
// after answering: the conversion, and its INCR steps, on a window of its own,
// into one buffer of the length the owner announces, held to a limit. On the
// GTK thread; it ends itself (answers, removes its window) when the transfer
// is over or the owner has been silent for kReadSilence seconds.
class BoundedRead {
 public:
  static void start(GdkDisplay* display, GdkAtom selection, const std::string& target, std::uint64_t limit,
                    BoundedReply reply) {
    GdkWindowAttr attrs{};
    attrs.window_type = GDK_WINDOW_TEMP;
    attrs.wclass = GDK_INPUT_ONLY;
    attrs.x = -100;
    attrs.y = -100;
    attrs.width = 1;
    attrs.height = 1;
    attrs.override_redirect = TRUE;
    attrs.event_mask = GDK_PROPERTY_CHANGE_MASK;
    GdkWindow* window = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(display)), &attrs,
                                       GDK_WA_X | GDK_WA_Y | GDK_WA_NOREDIR);
    if (window == nullptr)
      return reply->give(std::unexpected(SelectionReadError{"The desktop's clipboard could not be read.", std::nullopt}));
    auto* read = new BoundedRead(display, window, target, limit, std::move(reply));
    gdk_window_add_filter(window, &BoundedRead::on_event, read);
    read->timer_ = g_timeout_add_seconds(1, &BoundedRead::on_tick, read);
    gdk_selection_convert(window, selection, gdk_atom_intern(target.c_str(), FALSE), GDK_CURRENT_TIME);
  }

 private:
  BoundedRead(GdkDisplay* display, GdkWindow* window, std::string target, std::uint64_t limit, BoundedReply reply)
      : display_(display), window_(window), target_(std::move(target)), limit_(limit), reply_(std::move(reply)),
        property_(gdk_x11_get_xatom_by_name_for_display(display, "GDK_SELECTION")) {}

  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* read = static_cast<BoundedRead*>(self);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (e->type == SelectionNotify) {
      read->silent_ = 0;
      if (e->xselection.property == None) return read->fail("The desktop's clipboard gave no " + read->target_ + " data.");
      return read->first_part();
    }
    // The owner's next part of an INCR transfer (its deletions of ours, and
    // the announcement's own arrival, are nothing to us).
    if (e->type == PropertyNotify && e->xproperty.state == PropertyNewValue && e->xproperty.atom == read->property_ &&
        read->incr_) {
      read->silent_ = 0;
      return read->next_part();
    }
    return GDK_FILTER_CONTINUE;
  }

  static gboolean on_tick(gpointer self) {
    auto* read = static_cast<BoundedRead*>(self);
    if (++read->silent_ < kReadSilence) return G_SOURCE_CONTINUE;
    read->timer_ = 0;
    read->fail("The desktop's clipboard did not answer in time.");
    return G_SOURCE_REMOVE;
  }

  // The property as the owner left it, deleted once read (which, in an INCR
  // transfer, asks the owner for the next part). Its bytes as GDK copies them.
  struct Part {
    guchar* data = nullptr;
    gint length = -1;
    GdkAtom type = GDK_NONE;
    gint format = 0;
    ~Part() { g_free(data); }
  };
  void take(Part& part) {
    part.length = gdk_selection_property_get(window_, &part.data, &part.type, &part.format);
    gdk_property_delete(window_, gdk_x11_xatom_to_atom_for_display(display_, property_));
  }

  GdkFilterReturn first_part() {
    Part part;
    take(part);
    if (part.length < 0 || part.type == GDK_NONE) return fail("The desktop's clipboard gave no " + target_ + " data.");
    if (part.type == gdk_atom_intern_static_string("INCR")) {
      // The owner's announced length (at least that much is to come).
      incr_ = true;
      if (part.format == 32 && part.length >= static_cast<gint>(sizeof(long))) {
        long announced = 0;
        std::memcpy(&announced, part.data, sizeof announced);
        if (announced > 0 && static_cast<std::uint64_t>(announced) <= limit_) bytes_.reserve(static_cast<std::size_t>(announced));
      }
      return GDK_FILTER_REMOVE;
    }
    add(part);
    return finish();
  }

  GdkFilterReturn next_part() {
    Part part;
    take(part);
    if (part.length < 0) return fail("The desktop's clipboard gave no " + target_ + " data.");
    if (part.length == 0) return finish();
    add(part);
    return GDK_FILTER_CONTINUE;
  }

  void add(const Part& part) {
    seen_ += static_cast<std::uint64_t>(part.length);
    if (seen_ > limit_) {
      SelectionBytes().swap(bytes_);  // dropped as soon as it is more than the limit
      return;
    }
    bytes_.insert(bytes_.end(), part.data, part.data + part.length);
  }

  GdkFilterReturn finish() {
    if (seen_ > limit_)
      reply_->give(std::unexpected(SelectionReadError{"The clipboard's " + target_ + " data is " + std::to_string(seen_) +
                                                         " bytes, more than " + std::to_string(limit_) + ".",
                                                     seen_}));
    else
      reply_->give(std::move(bytes_));
    end();
    return GDK_FILTER_REMOVE;
  }

  GdkFilterReturn fail(std::string message) {
    reply_->give(std::unexpected(SelectionReadError{std::move(message), std::nullopt}));
    end();
    return GDK_FILTER_REMOVE;
  }

  // The window goes after the event being handled: GDK is still in its filters.
  // The buffers the transfer went through are freed by then; the allocator
  // keeps much of such memory for itself unless told to give it back.
  void end() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    gdk_window_remove_filter(window_, &BoundedRead::on_event, this);
    g_idle_add(+[](gpointer self) -> gboolean {
      auto* read = static_cast<BoundedRead*>(self);
      gdk_window_destroy(read->window_);
      const bool large = read->seen_ >= kGiveBackFrom;
      delete read;
      if (large) malloc_trim(0);
      return G_SOURCE_REMOVE;
    }, this);
  }

  GdkDisplay* display_;
  GdkWindow* window_;
  std::string target_;
  std::uint64_t limit_;
  BoundedReply reply_;
  Atom property_;
  bool incr_ = false;
  guint timer_ = 0;
  guint silent_ = 0;       // seconds without a word from the owner
  std::uint64_t seen_ = 0;  // bytes the owner gave
  SelectionBytes bytes_;
};

// What the selection holds while we own it: an offer's index times two, plus
// one for an offer's text targets.
struct Held {
  std::vector<SelectionOffer> offers;
};

void give_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer held_ptr) {
  const auto* held = static_cast<const Held*>(held_ptr);
  if (info / 2 >= held->offers.size()) return;
  const SelectionOffer& offer = held->offers[info / 2];
  const SelectionBytes& bytes = *offer.bytes;
  if (info % 2 == 1)
    gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(bytes.data()), static_cast<gint>(bytes.size()));
  else
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

void drop_offers(GtkClipboard*, gpointer held_ptr) { delete static_cast<Held*>(held_ptr); }

class GtkSelection final : public DesktopSelection {
 public:
  // On the GTK thread.
  explicit GtkSelection(GtkClipboard* clipboard) : clipboard_(clipboard) {
    g_signal_connect(clipboard_, "owner-change", G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                       static_cast<GtkSelection*>(self)->owner_changed();
                     }),
                     this);
  }

  std::expected<void, std::string> own(std::vector<SelectionOffer> offers) override {
    auto result = ask<std::monostate>([this, offers = std::move(offers)](Reply<std::monostate> reply) mutable {
      if (offers.empty()) {
        gtk_clipboard_clear(clipboard_);
        return reply->give(std::monostate{});
      }
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      // The offers' own types first: GTK answers a type from its first entry,
      // so UTF8_STRING and text/plain;charset=utf-8 give their bytes unchanged.
      for (guint i = 0; i < offers.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(offers[i].target.c_str(), FALSE), 0, 2 * i);
      for (guint i = 0; i < offers.size(); ++i)
        if (offers[i].as_text_too) gtk_target_list_add_text_targets(list, 2 * i + 1);
      gint n = 0;
      GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
      gtk_target_list_unref(list);
      auto* held = new Held{std::move(offers)};
      const bool owned = gtk_clipboard_set_with_data(clipboard_, table, static_cast<guint>(n), give_offer, drop_offers, held);
      gtk_target_table_free(table, n);
      if (!owned) {
        delete held;  // GTK keeps nothing of a refused setting
        return reply->give(std::unexpected(std::string("The desktop's clipboard refused this program as its owner.")));
      }
      reply->give(std::monostate{});
    });
    if (!result) return std::unexpected(result.error());
    return {};
  }

  std::expected<std::vector<std::string>, std::string> targets() override {
    return ask<std::vector<std::string>>([this](Reply<std::vector<std::string>> reply) {
      gtk_clipboard_request_targets(
          clipboard_,
          +[](GtkClipboard*, GdkAtom* atoms, gint n, gpointer p) {
            std::unique_ptr<Reply<std::vector<std::string>>> r(static_cast<Reply<std::vector<std::string>>*>(p));
            std::vector<std::string> names;
            for (gint i = 0; atoms != nullptr && i < n; ++i) {
              gchar* name = gdk_atom_name(atoms[i]);
              if (name) names.emplace_back(name);
              g_free(name);
            }
            (*r)->give(std::move(names));
          },
          new Reply<std::vector<std::string>>(std::move(reply)));
    });
  }

  std::expected<SelectionBytes, std::string> contents(const std::string& target) override {
    return ask<SelectionBytes>([this, target](Reply<SelectionBytes> reply) {
      struct Asked {
        Reply<SelectionBytes> reply;
        std::string target;
      };
      gtk_clipboard_request_contents(
          clipboard_, gdk_atom_intern(target.c_str(), FALSE),
          +[](GtkClipboard*, GtkSelectionData* data, gpointer p) {
            std::unique_ptr<Asked> asked(static_cast<Asked*>(p));
            const gint length = data ? gtk_selection_data_get_length(data) : -1;
            if (length < 0)
              return asked->reply->give(
                  std::unexpected("The desktop's clipboard gave no " + asked->target + " data."));
            const guchar* bytes = gtk_selection_data_get_data(data);
            asked->reply->give(SelectionBytes(bytes, bytes + length));
          },
          new Asked{std::move(reply), target});
    });
  }

  std::expected<SelectionBytes, SelectionReadError> contents_at_most(const std::string& target,
                                                                    std::uint64_t limit) override {
    auto answer = std::make_shared<Answer<std::expected<SelectionBytes, SelectionReadError>>>();
    on_gtk_thread([this, answer, target, limit] {
      BoundedRead::start(gtk_clipboard_get_display(clipboard_), GDK_SELECTION_CLIPBOARD, target, limit, answer);
    });
    auto got = answer->take(kBoundedReadWait);
    if (!got) return std::unexpected(SelectionReadError{"The desktop's clipboard did not answer in time.", std::nullopt});
    return std::move(*got);
  }

  std::expected<std::string, std::string> text() override {
    return ask<std::string>([this](Reply<std::string> reply) {
      gtk_clipboard_request_text(
          clipboard_,
          +[](GtkClipboard*, const gchar* text, gpointer p) {
            std::unique_ptr<Reply<std::string>> r(static_cast<Reply<std::string>*>(p));
            if (text == nullptr) return (*r)->give(std::unexpected(std::string("The desktop's clipboard holds no text.")));
            (*r)->give(std::string(text));
          },
          new Reply<std::string>(std::move(reply)));
    });
  }

  std::uint64_t changes() override {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  std::uint64_t wait_for_change(std::uint64_t seen) override {
    std::unique_lock lock(mutex_);
    const std::uint64_t woken = wakes_;
    cv_.wait(lock, [&] { return changes_ > seen || wakes_ != woken; });
    return changes_;
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    cv_.notify_all();
  }

 private:
  void owner_changed() {
    std::lock_guard lock(mutex_);
    ++changes_;
    cv_.notify_all();
  }

  GtkClipboard* clipboard_;  // the GTK thread's alone
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t changes_ = 0;  // guarded by `mutex_`
  std::uint64_t wakes_ = 0;    // guarded by `mutex_`
};

}  // namespace
}  // namespace hl::platform

HL_MODULE_ENTRY void hl_clipboard_gtk_open(hl::platform::SelectionOpened& out) {
  using namespace hl::platform;
  out = ask<std::shared_ptr<DesktopSelection>>([](Reply<std::shared_ptr<DesktopSelection>> reply) {
    // X11 alone: a Wayland compositor gives its clipboard only to a focused
    // window, while XWayland's selection is there for any client.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return reply->give(std::unexpected("the display " + std::string(display ? display : "") + " cannot be opened"));
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
      return reply->give(std::unexpected(std::string("GTK runs on a display other than X11")));
    if (!gdk_display_supports_selection_notification(display))
      return reply->give(std::unexpected(std::string("the display tells no clipboard changes (no XFixes)")));
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    reply->give(std::shared_ptr<DesktopSelection>(std::make_shared<GtkSelection>(clipboard)));
  });
}
