#include "kyv_client/platform/system_presence.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kyv_base/bytes.hpp"

namespace kyv_client::presence {
namespace {

namespace pam = platform::pam;

ClientError cannot_ask(std::string_view name) {
  return ClientError::other(fmt::format("can't ask to confirm it's you: {}", name));
}

enum class Answer { Confirmed, Refused };

// One prompt, shared by the waiting caller, the UI context and the password check.
struct Prompt {
  std::string reason;
  std::string user;
  pam::Options pam;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> start_failure;  // a failure name: nothing was shown
  std::optional<Answer> answer;
  bool abandoned = false;  // the caller stopped waiting
  bool cancelled = false;  // the program is closing: the caller stops waiting
  bool finished = false;   // the dialog is gone; nothing more is posted to the UI

  // UI context only.
  GtkWidget* dialog = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* error = nullptr;
  GMainLoop* loop = nullptr;  // set when the prompt runs its own UI thread
  std::thread check;          // the password check in flight
};

using PromptRef = std::shared_ptr<Prompt>;

// How soon a prompt waiting for its turn sees that its object is closing.
constexpr auto kCancelSlice = std::chrono::milliseconds(200);

// What every SystemPresence of the process shares.
struct State {
  // Prompts one at a time.
  std::timed_mutex prompt_mu;
  // Whether a prompt's own UI thread is alive (it owns the default context until it ends).
  std::mutex ui_mu;
  std::condition_variable ui_cv;
  bool ui_busy = false;
  // Set once GTK has opened its display; until then each prompt tries again. Only a prompt's
  // own UI thread touches it, and those run one at a time.
  bool gtk_ok = false;
};

State& presence_state() {
  // Never destroyed: a detached UI thread may still end its prompt while the process exits.
  static State* s = new State;
  return *s;
}

// Runs `fn` on the UI context with a reference to the prompt.
template <class F>
void post(const PromptRef& p, F fn) {
  struct Call {
    PromptRef p;
    F fn;
  };
  auto* call = new Call{p, std::move(fn)};
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->fn(c->p);
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
}

// UI context. Records the answer once and takes the dialog down.
void finish(const PromptRef& p, Answer a) {
  {
    std::lock_guard lock(p->mu);
    if (!p->answer && !p->abandoned) p->answer = a;
  }
  p->cv.notify_all();
  if (p->dialog) {
    GtkWidget* d = p->dialog;
    p->dialog = nullptr;
    gtk_widget_destroy(d);
  }
  if (p->loop) g_main_loop_quit(p->loop);
}

void fail_start(const PromptRef& p, std::string name) {
  {
    std::lock_guard lock(p->mu);
    p->start_failure = std::move(name);
  }
  p->cv.notify_all();
  if (p->loop) g_main_loop_quit(p->loop);
}

void show_error(const PromptRef& p, const char* text) {
  if (!p->dialog) return;
  gtk_label_set_text(GTK_LABEL(p->error), text);
  gtk_widget_show(p->error);
  gtk_widget_set_sensitive(p->dialog, TRUE);
  gtk_widget_grab_focus(p->entry);
}

// UI context: the answer of a finished password check.
void checked(const PromptRef& p, pam::Outcome outcome) {
  if (p->check.joinable()) p->check.join();
  if (!p->dialog) return;
  switch (outcome) {
    case pam::Outcome::Accepted: finish(p, Answer::Confirmed); break;
    case pam::Outcome::Refused: show_error(p, "That password is not right. Try again."); break;
    case pam::Outcome::Unavailable:
    case pam::Outcome::NoPassword: finish(p, Answer::Refused); break;
  }
}

void submit(const PromptRef& p) {
  if (!p->dialog || p->check.joinable()) return;
  // Copied out and cleared at once; the checking thread owns the only copy.
  const char* typed = gtk_entry_get_text(GTK_ENTRY(p->entry));
  auto password = std::make_shared<kyv_base::SecretBytes>(kyv_base::as_bytes(typed ? typed : ""));
  gtk_entry_set_text(GTK_ENTRY(p->entry), "");
  gtk_widget_hide(p->error);
  gtk_widget_set_sensitive(p->dialog, FALSE);
  p->check = std::thread([p, password] {
    const auto outcome = pam::check_password(p->pam, p->user, kyv_base::as_chars(password->view()));
    post(p, [outcome](const PromptRef& q) { checked(q, outcome); });
  });
}

void on_response(GtkDialog*, gint response, gpointer data) {
  // A copy: taking the dialog down frees the handler's own reference.
  const PromptRef p = *static_cast<PromptRef*>(data);
  if (response == GTK_RESPONSE_OK) {
    submit(p);
    return;
  }
  // Cancel, Escape, or the window closed.
  finish(p, Answer::Refused);
}

// UI context: builds and shows the dialog.
void show(const PromptRef& p) {
  GtkWidget* d = gtk_dialog_new();
  gtk_window_set_title(GTK_WINDOW(d), "Velmora");
  gtk_window_set_resizable(GTK_WINDOW(d), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(d), 12);
  gtk_dialog_add_button(GTK_DIALOG(d), "_Cancel", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(d), "C_onfirm", GTK_RESPONSE_OK);
  gtk_style_context_add_class(gtk_widget_get_style_context(ok), "suggested-action");
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_OK);

  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(d));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  GtkWidget* col = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_size_request(col, 320, -1);

  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<span size='large' weight='bold'>Velmora</span>");
  gtk_widget_set_halign(title, GTK_ALIGN_START);
  const std::string what = fmt::format("Confirm it's you to {}.", p->reason);
  GtkWidget* reason = gtk_label_new(what.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(reason), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(reason), 48);
  gtk_label_set_xalign(GTK_LABEL(reason), 0);
  const std::string who = fmt::format("Enter the password of {}.", p->user);
  GtkWidget* hint = gtk_label_new(who.c_str());
  gtk_label_set_xalign(GTK_LABEL(hint), 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(hint), "dim-label");

  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), "Password");

  GtkWidget* error = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(error), 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(error), "error");
  gtk_widget_set_no_show_all(error, TRUE);

  gtk_box_pack_start(GTK_BOX(col), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(col), reason, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(col), hint, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(col), entry, FALSE, FALSE, 4);
  gtk_box_pack_start(GTK_BOX(col), error, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), col, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(area), row, TRUE, TRUE, 0);
  gtk_widget_set_margin_bottom(row, 12);

  p->dialog = d;
  p->entry = entry;
  p->error = error;
  auto* ref = new PromptRef(p);
  g_signal_connect_data(d, "response", G_CALLBACK(on_response), ref,
                        [](gpointer data, GClosure*) { delete static_cast<PromptRef*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show_all(d);
  gtk_window_present(GTK_WINDOW(d));
  gtk_widget_grab_focus(entry);
}

// UI context: called when the caller gave up.
void abandon(const PromptRef& p) {
  if (p->dialog) finish(p, Answer::Refused);
}

bool has_display() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

// The prompt's own UI thread: owns the default main context while the dialog lives.
void ui_thread(PromptRef p) {
  auto& s = presence_state();
  GMainContext* ctx = g_main_context_default();
  while (!g_main_context_acquire(ctx)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!s.gtk_ok) s.gtk_ok = gtk_init_check(nullptr, nullptr);
  if (!s.gtk_ok) {
    fail_start(p, "NotInteractive");
  } else {
    p->loop = g_main_loop_new(ctx, FALSE);
    bool go = true;
    {
      std::lock_guard lock(p->mu);
      go = !p->abandoned;
    }
    if (go) {
      show(p);
      g_main_loop_run(p->loop);
    }
    if (p->check.joinable()) p->check.join();
    {
      std::lock_guard lock(p->mu);
      p->finished = true;
    }
    // Whatever was posted before `finished` runs now, so nothing is left pending.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_loop_unref(p->loop);
    p->loop = nullptr;
  }
  g_main_context_release(ctx);
  {
    std::lock_guard lock(s.ui_mu);
    s.ui_busy = false;
  }
  s.ui_cv.notify_all();
}

}  // namespace

std::expected<void, ClientError> SystemPresence::confirm(std::string_view reason) {
  if (reason.empty()) return std::unexpected(cannot_ask("InvalidText"));
  if (!has_display()) return std::unexpected(cannot_ask("NotInteractive"));
  auto user = pam::current_user();
  if (!user) return std::unexpected(cannot_ask("Unavailable"));
  switch (pam::preflight(options_.pam, *user)) {
    case pam::Outcome::Unavailable: return std::unexpected(cannot_ask("Unavailable"));
    case pam::Outcome::NoPassword: return std::unexpected(cannot_ask("PasscodeNotSet"));
    default: break;
  }
  // The calling thread must not be the one that runs the UI: it is about to block.
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_is_owner(ctx)) return std::unexpected(cannot_ask("NotInteractive"));

  auto& s = presence_state();
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::unique_lock turn(s.prompt_mu, std::defer_lock);
  // In slices, so that closing is seen while another prompt holds the turn.
  while (!turn.owns_lock()) {
    if (closed_ || std::chrono::steady_clock::now() >= deadline) return std::unexpected(ClientError::not_confirmed());
    (void)turn.try_lock_until(std::min(deadline, std::chrono::steady_clock::now() + kCancelSlice));
  }

  auto p = std::make_shared<Prompt>();
  p->reason = std::string(reason);
  p->user = *user;
  p->pam = options_.pam;

  // A running shell owns the default context: the dialog goes onto its main loop. Otherwise
  // the prompt brings a UI thread of its own, once the previous one has let go of the context.
  {
    std::unique_lock ui(s.ui_mu);
    if (!s.ui_cv.wait_until(ui, deadline, [&] { return !s.ui_busy || closed_; }) || closed_)
      return std::unexpected(ClientError::not_confirmed());
    const bool shell_runs = !g_main_context_acquire(ctx);
    if (!shell_runs) g_main_context_release(ctx);
    if (shell_runs) {
      post(p, [](const PromptRef& q) { show(q); });
    } else {
      s.ui_busy = true;  // before the thread starts: it clears the flag as it ends
      try {
        std::thread(ui_thread, p).detach();
      } catch (const std::system_error&) {
        s.ui_busy = false;
        return std::unexpected(cannot_ask("Unavailable"));
      }
    }
  }

  std::uint64_t id = 0;
  {
    std::lock_guard shown(mu_);
    id = ++next_;
    shown_.emplace(id, [p] {
      {
        std::lock_guard lock(p->mu);
        p->cancelled = true;
      }
      p->cv.notify_all();
    });
    if (closed_) shown_.at(id)();
  }
  std::unique_lock lock(p->mu);
  p->cv.wait_until(lock, deadline, [&] { return p->answer || p->start_failure || p->cancelled; });
  lock.unlock();  // cancel() takes the prompt's lock under mu_
  {
    std::lock_guard shown(mu_);
    shown_.erase(id);
  }
  lock.lock();
  if (p->start_failure) return std::unexpected(cannot_ask(*p->start_failure));
  if (p->answer == Answer::Confirmed) return {};
  // Refused, or no answer in time: a late answer is dropped.
  if (!p->answer) {
    p->abandoned = true;
    const bool shown = !p->finished;
    // Unlocked first: with no loop owning the context the call runs here and now.
    lock.unlock();
    if (shown) post(p, [](const PromptRef& q) { abandon(q); });
  }
  return std::unexpected(ClientError::not_confirmed());
}

void SystemPresence::cancel() {
  {
    std::lock_guard shown(mu_);
    closed_ = true;
    for (auto& [id, end] : shown_) end();
  }
  // Wakes a prompt that waits for another's UI thread to let go.
  auto& s = presence_state();
  { std::lock_guard ui(s.ui_mu); }
  s.ui_cv.notify_all();
}

void SystemPresence::resume() {
  std::lock_guard shown(mu_);
  closed_ = false;
}

}  // namespace kyv_client::presence
