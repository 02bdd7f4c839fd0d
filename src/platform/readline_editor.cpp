#include "platform/readline_editor.h"

// readline's headers expect stdio to be included first.
#include <cstdio>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "platform/history.h"

namespace qn {

// Printers hand their text over here. While a read_line is in progress the
// text is queued and the reading thread is woken to show it above the prompt;
// otherwise it is written straight away. Either way one text is written whole
// before the next one starts.
struct ReadlineEditor::Channel {
  std::mutex mu;
  bool reading = false;
  std::deque<std::string> queue;
  int wake_read = -1;
  int wake_write = -1;

  ~Channel() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  void wake() const {
    // The pipe is non-blocking: when it is full a wake-up is pending anyway.
    ssize_t n = ::write(wake_write, "w", 1);
    (void)n;
  }

  void drain() const {
    char buf[64];
    while (::read(wake_read, buf, sizeof buf) > 0) {
    }
  }

  void print(const std::string& text) {
    std::lock_guard lock(mu);
    if (reading) {
      queue.push_back(text);
      wake();
    } else {
      write_out(text);
    }
  }

  static void write_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};

namespace {

class ReadlinePrinter : public ExternalPrinter {
 public:
  explicit ReadlinePrinter(std::shared_ptr<ReadlineEditor::Channel> ch) : ch_(std::move(ch)) {}
  void print(const std::string& text) override { ch_->print(text); }

 private:
  std::shared_ptr<ReadlineEditor::Channel> ch_;
};

// readline's callback and the signal handlers are plain functions; they reach
// the one editor through these.
std::atomic<bool> g_instance_exists{false};
volatile std::sig_atomic_t g_interrupted = 0;
volatile std::sig_atomic_t g_resized = 0;
volatile std::sig_atomic_t g_passed_on = 0;  // a signal to hand to its previous handler
int g_wake_fd = -1;

struct LineOutcome {
  bool done = false;
  bool end_of_input = false;
  std::string line;
};
LineOutcome g_outcome;

void on_signal(int sig) {
  int saved_errno = errno;
  if (sig == SIGINT) {
    g_interrupted = 1;
  } else if (sig == SIGWINCH) {
    g_resized = 1;
  } else {
    g_passed_on = sig;
  }
  ssize_t n = ::write(g_wake_fd, "s", 1);
  (void)n;
  errno = saved_errno;
}

void on_line(char* line) {
  // Removing the handler here keeps readline from showing the prompt again
  // before read_line returns.
  rl_callback_handler_remove();
  g_outcome.done = true;
  g_outcome.end_of_input = (line == nullptr);
  if (line) {
    g_outcome.line = line;
    std::free(line);
  }
}

// readline needs a multibyte locale to edit UTF-8 text (Cyrillic, emoji) as
// characters rather than as meta keys. Our output is UTF-8 whatever the
// environment says, so fall back to C.UTF-8 when the environment's character
// type is not UTF-8.
void ensure_utf8_ctype() {
  const char* set = std::setlocale(LC_CTYPE, "");
  if (set && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C");
}

// The signals caught while a line is read. SIGINT and SIGWINCH are handled by
// the editor. The others would stop or end the process with the terminal left
// in readline's raw mode (no echo), so they are noted and passed on from the
// reading loop once the terminal is restored; see pass_on().
constexpr int kCaughtSignals[] = {SIGINT, SIGWINCH, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll() must return at once
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i)
      ::sigaction(kCaughtSignals[i], &sa, &old_[i]);
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i)
      ::sigaction(kCaughtSignals[i], &old_[i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  // Lets the disposition the signal had before read_line act on it: the
  // default ends or stops the process here; a stopped process continues
  // after raise(). Our handler is put back afterwards.
  void run_previous(int sig) {
    for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
      if (kCaughtSignals[i] != sig) continue;
      struct sigaction ours {};
      ::sigaction(sig, &old_[i], &ours);
      ::raise(sig);
      ::sigaction(sig, &ours, nullptr);
    }
  }

 private:
  struct sigaction old_[std::size(kCaughtSignals)] {};
};

// Restores the terminal, passes the signal on, and when the process is still
// there (continued after Ctrl-Z, or a handler of the program's own returned)
// takes the terminal back and draws the prompt and the typed text again.
void pass_on(int sig, SignalGuard& signals) {
  rl_echo_signal_char(sig);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  if (rl_deprep_term_function) rl_deprep_term_function();
  signals.run_previous(sig);
  if (rl_prep_term_function) rl_prep_term_function(1);
  rl_on_new_line();
  rl_redisplay();
}

// The editor whose completer readline's completion calls; one editor at a time.
const ReadlineEditor* g_completing = nullptr;
std::vector<std::string> g_candidates;

char* next_candidate(const char* /*text*/, int state) {
  static std::size_t index = 0;
  if (state == 0) index = 0;
  if (index >= g_candidates.size()) return nullptr;
  // readline frees what it is given.
  return ::strdup(g_candidates[index++].c_str());
}

char** complete_with_program(const char* text, int start, int /*end*/) {
  rl_attempted_completion_over = 1;
  g_candidates.clear();
  if (g_completing == nullptr || !g_completing->completer()) return nullptr;
  const std::string before(rl_line_buffer, static_cast<std::size_t>(start));
  g_candidates = g_completing->completer()(before, text);
  if (g_candidates.empty()) return nullptr;
  return rl_completion_matches(text, next_candidate);
}

}  // namespace

std::unique_ptr<ReadlineEditor> ReadlineEditor::create(std::string& error) {
  if (g_instance_exists.exchange(true)) {
    error = "the terminal line editor is already in use";
    return nullptr;
  }
  auto channel = std::make_shared<Channel>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create the wake-up pipe: ") + std::strerror(errno);
    g_instance_exists = false;
    return nullptr;
  }
  channel->wake_read = fds[0];
  channel->wake_write = fds[1];
  g_wake_fd = fds[1];

  ensure_utf8_ctype();
  rl_readline_name = "quillnest";
  rl_instream = stdin;
  rl_outstream = stdout;
  // Signals are ours to catch (see SignalGuard): readline's own handling would
  // hand Ctrl-C on to the default action and end the program.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  // Other threads read the environment; readline must not set LINES/COLUMNS.
  rl_change_environment = 0;
  rl_initialize();
  // Tab completes what the program offers (commands, chat names and ids)
  // and never file names.
  rl_attempted_completion_function = complete_with_program;
  rl_completer_word_break_characters = const_cast<char*>(" \t");
  using_history();
  stifle_history(static_cast<int>(History::kMaxEntries));

  return std::unique_ptr<ReadlineEditor>(new ReadlineEditor(std::move(channel)));
}

ReadlineEditor::ReadlineEditor(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
  g_completing = this;
}

ReadlineEditor::~ReadlineEditor() {
  g_completing = nullptr;
  ::clear_history();
  g_instance_exists = false;
}

std::shared_ptr<ExternalPrinter> ReadlineEditor::create_external_printer(std::string& /*error*/) {
  return std::make_shared<ReadlinePrinter>(channel_);
}

void ReadlineEditor::on_history_added(const std::string& entry) {
  ::add_history(entry.c_str());
}

void ReadlineEditor::on_history_replaced() {
  ::clear_history();
  for (const auto& e : history().entries()) ::add_history(e.c_str());
}

void ReadlineEditor::show_queued() {
  std::deque<std::string> items;
  {
    std::lock_guard lock(channel_->mu);
    items.swap(channel_->queue);
  }
  if (items.empty()) return;
  // Wipe the prompt and the typed text, print, then draw both again below.
  rl_clear_visible_line();
  for (auto& text : items) {
    if (text.empty() || text.back() != '\n') text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  rl_on_new_line();
  rl_redisplay();
}

LineEditor::ReadResult ReadlineEditor::read_line(const std::string& prompt) {
  ReadResult result;
  if (in_read_line_) {
    result.error = "read_line is already in progress";
    return result;
  }
  in_read_line_ = true;
  {
    std::lock_guard lock(channel_->mu);
    channel_->reading = true;
  }

  g_outcome = LineOutcome{};
  g_interrupted = 0;
  g_resized = 0;
  g_passed_on = 0;
  {
    SignalGuard signals;
    using_history();
    rl_callback_handler_install(prompt.c_str(), on_line);
    bool installed = true;

    for (;;) {
      show_queued();
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {channel_->wake_read, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) {
        result.status = ReadStatus::Error;
        result.error = std::string("poll: ") + std::strerror(errno);
        break;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) channel_->drain();
      if (g_interrupted) {
        // Abandon the typed text, show ^C after it as a shell would, and
        // leave the cursor on a fresh line. The text goes back to the caller,
        // which keeps it in the history.
        if (rl_line_buffer != nullptr) result.line.assign(rl_line_buffer, rl_end);
        rl_free_line_state();
        rl_callback_sigcleanup();
        rl_point = rl_end;
        rl_redisplay();
        rl_echo_signal_char(SIGINT);
        rl_callback_handler_remove();
        installed = false;
        Channel::write_out("\n");
        result.status = ReadStatus::Interrupted;
        break;
      }
      if (int sig = g_passed_on) {
        g_passed_on = 0;
        pass_on(sig, signals);
      }
      if (g_resized) {
        g_resized = 0;
        rl_resize_terminal();
      }
      if (n <= 0) continue;
      const short in = fds[0].revents;
      if (in & POLLNVAL) {
        result.status = ReadStatus::Error;
        result.error = "standard input is closed";
        break;
      }
      if (in & POLLIN) {
        rl_callback_read_char();
      } else if (in & (POLLHUP | POLLERR)) {
        // The terminal went away: nothing more will be typed.
        result.status = ReadStatus::EndOfInput;
        break;
      }
      if (g_outcome.done) {
        installed = false;  // on_line removed the handler
        if (g_outcome.end_of_input) {
          result.status = ReadStatus::EndOfInput;
        } else {
          result.status = ReadStatus::Line;
          result.line = std::move(g_outcome.line);
        }
        break;
      }
    }
    if (installed) rl_callback_handler_remove();
  }

  {
    // Anything that arrived while the line was being finished is shown now,
    // below the accepted line.
    std::lock_guard lock(channel_->mu);
    channel_->reading = false;
    for (const auto& text : channel_->queue) Channel::write_out(text);
    channel_->queue.clear();
  }
  in_read_line_ = false;
  return result;
}

}  // namespace qn
