/*
 * Runs the helper binary as a child process, turns its console output into counters and samples,
 * and stops it with a verdict. start() waits for the control port, launches a process whose line
 * callback feeds take_line(), and hands the child over only once it listens. The callback and the
 * accessors meet under lock_, and the accessors return copies, so a scenario can read totals while
 * lines are still arriving. The pid of the latest child is also kept in a file-wide atomic, for
 * callers that have no object at hand.
 */
#include "helper_child.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "confinement_expectation.hpp"

namespace orvane::stress {
namespace {

const std::string kListening = "Orvane helper listening on http://127.0.0.1:45510";
const std::string kShutdown = "Shutdown signal received, stopping Orvane helper";
constexpr std::size_t kSamples = 50;
std::atomic<pid_t> running_child{0};

// A text shorter than the prefix compares unequal, so callers need no length check first.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::unique_ptr<HelperChild> HelperChild::start(const ChildOptions& options, std::string* error) {
  // One deadline covers all rounds of the loop, so a lost start does not renew the waiting time. A
  // round that lost the port drops its child at the end of the loop body, and that destructor
  // clears running_child before the next round begins.
  auto deadline = Clock::now() + options.port_wait;
  for (;;) {
    while (!port_bindable(kControlPort)) {
      if (Clock::now() >= deadline) {
        *error = "port 45510 stayed taken for " + std::to_string(options.port_wait.count()) + " s";
        return nullptr;
      }
      std::this_thread::sleep_for(200ms);
    }
    std::unique_ptr<HelperChild> child(new HelperChild());
    test::HelperProcessOptions process = options.open_files
                                             ? test::at_descriptor_limit(*options.open_files)
                                             : test::HelperProcessOptions{};
    process.binary = options.binary;
    process.environment = options.environment;
    process.stdout_pipe.held = options.stdout_unread;
    if (options.stdout_pipe_size > 0) process.stdout_pipe.bytes = options.stdout_pipe_size;
    process.kept_lines = 0;
    // The callback holds a plain pointer. It stays right when the unique_ptr moves to the caller,
    // because the object itself does not move on the heap.
    HelperChild* self = child.get();
    process.on_line = [self](test::Stream stream, const std::string& line) {
      self->take_line(stream == test::Stream::err, line);
    };
    child->process_ = std::make_unique<test::HelperProcess>(std::move(process));
    if (!child->process_->started()) {
      *error = std::string("cannot start the helper: ") + std::strerror(errno);
      return nullptr;
    }
    running_child = child->pid();
    // With standard output unread, the listening line cannot be seen: the control port answering
    // shows that it listens.
    auto listening = [&] {
      if (!options.stdout_unread) return child->counts().listening > 0;
      return !port_bindable(kControlPort);
    };
    auto listening_deadline = Clock::now() + 15s;
    for (;;) {
      if (listening()) return child;
      if (!child->running()) break;
      if (Clock::now() >= listening_deadline) {
        *error = "no listening line within 15 s";
        return nullptr;
      }
      std::this_thread::sleep_for(5ms);
    }
    // It ended before listening: someone else took the port in between, or it cannot start.
    child->process_->wait_exit(2000ms);
    auto lines = child->other_lines();
    bool taken = false;
    for (const auto& line : lines) taken = taken || line.find("AddrInUse") != std::string::npos;
    // Only a start that lost the port is tried again, and only before the deadline. Any other
    // early end is final and is reported with the first sampled line.
    if (!taken || Clock::now() >= deadline) {
      *error = "the helper ended at start-up: " +
               (lines.empty() ? std::string("no output") : lines.front());
      return nullptr;
    }
  }
}

pid_t HelperChild::current() { return running_child; }

// process_ is declared before lock_ and the counters, so the implicit member destruction would
// take it last, after the things take_line() uses. Hence the explicit reset in the body.
HelperChild::~HelperChild() {
  pid_t mine = process_ ? process_->pid() : 0;
  // The pid is cleared only while it is still this child's: if a newer child has registered itself
  // since, its pid stays.
  if (mine > 0) running_child.compare_exchange_strong(mine, 0);
  // The reader thread reports lines to this object: it ends first.
  process_.reset();
}

void HelperChild::take_line(bool error_stream, const std::string& line) {
  // Taken before the lock, so that waiting for a reader of the counters does not shift the time
  // kept for the shutdown line.
  auto now = Clock::now();
  std::lock_guard guard(lock_);
  static constexpr std::string_view dropped = " console lines while output was blocked";
  // For "Dropped 12 console lines while output was blocked" the middle part is "12": dropped rises
  // by 1 and dropped_lines by 12. The size test demands at least one character between the two
  // fixed parts, and a middle that is not all digits falls through to the checks below.
  if (starts_with(line, "Dropped ") && line.size() > 8 + dropped.size() &&
      line.compare(line.size() - dropped.size(), dropped.size(), dropped) == 0) {
    const std::string number = line.substr(8, line.size() - 8 - dropped.size());
    if (number.find_first_not_of("0123456789") == std::string::npos) {
      ++counts_.dropped;
      counts_.dropped_lines += std::atol(number.c_str());
      return;
    }
  }
  if (!error_stream) {
    if (line == kListening) {
      ++counts_.listening;
      return;
    }
    if (starts_with(line, "Client connected on proxy port ")) {
      ++counts_.connected;
      return;
    }
    if (starts_with(line, "Client disconnected from proxy port ")) {
      ++counts_.disconnected;
      return;
    }
    if (starts_with(line, "Proxy on port ") &&
        line.find(" ended with error: ") != std::string::npos) {
      // Counted under its own kind, yet sampled in other_ without raising counts_.other. The same
      // goes for unreachable targets, so other_ holds more than unknown lines, and finish_helper()
      // has to filter both kinds out.
      ++counts_.relay_errors;
      if (other_.size() < kSamples) other_.push_back("stdout: " + line);
      return;
    }
    if (starts_with(line, "Failed to reach ")) {
      ++counts_.unreachable;
      if (other_.size() < kSamples) other_.push_back("stdout: " + line);
      return;
    }
    if (line == "Accepting connections again") {
      ++counts_.accepting_again;
      return;
    }
    if (line == kShutdown) {
      ++counts_.shutdown;
      if (!shutdown_at_) shutdown_at_ = now;
      return;
    }
  } else {
    // What the kernel's Landlock level calls for as the helper starts (nothing on a kernel that
    // confines it fully).
    static const std::vector<std::string> confinement = test::confinement_err_lines();
    if (std::find(confinement.begin(), confinement.end(), line) != confinement.end()) return;
    static constexpr std::string_view serving = "Error serving connection: ";
    if (starts_with(line, serving)) {
      ++counts_.serving_errors;
      auto text = line.substr(serving.size());
      // The cap is on distinct texts: once kSamples of them are stored, a new text is left out,
      // while a known one goes on being counted. The first text is therefore sure to be stored.
      if (serving_texts_.size() < kSamples || serving_texts_.count(text)) ++serving_texts_[text];
      return;
    }
    if (starts_with(line, "Error accepting connection: ")) {
      ++counts_.accept_errors;
      if (accept_lines_.size() < kSamples) accept_lines_.push_back(line);
      return;
    }
    if (starts_with(line, "Error opening relay port: ")) {
      ++counts_.relay_port_errors;
      if (relay_port_lines_.size() < kSamples) relay_port_lines_.push_back(line);
      return;
    }
  }
  ++counts_.other;
  if (other_.size() < kSamples) other_.push_back((error_stream ? "stderr: " : "stdout: ") + line);
}

LineCounts HelperChild::counts() {
  std::lock_guard guard(lock_);
  return counts_;
}

std::vector<std::string> HelperChild::other_lines() {
  std::lock_guard guard(lock_);
  return other_;
}

std::map<std::string, long> HelperChild::serving_error_texts() {
  std::lock_guard guard(lock_);
  return serving_texts_;
}

std::vector<std::string> HelperChild::relay_port_error_lines() {
  std::lock_guard guard(lock_);
  return relay_port_lines_;
}

std::vector<std::string> HelperChild::accept_error_lines() {
  std::lock_guard guard(lock_);
  return accept_lines_;
}

std::optional<Clock::time_point> HelperChild::shutdown_line_at() {
  std::lock_guard guard(lock_);
  return shutdown_at_;
}

std::string HelperChild::stop(std::chrono::milliseconds timeout) {
  // An end before the signal counts as a failure even with status 0, since the scenario expected a
  // live helper. The -999 stands in when no status can be had.
  if (!running()) {
    return "the helper had already ended (status " +
           std::to_string(process_->wait_exit(0ms).value_or(-999)) + ")";
  }
  signal(SIGTERM);
  auto status = wait_exit(timeout);
  if (!status) return "no exit within " + std::to_string(timeout.count()) + " ms of SIGTERM";
  if (*status != 0) return "exit status " + std::to_string(*status) + " after SIGTERM";
  // Both a missing line and a repeated one fail here.
  if (counts().shutdown != 1) return "the shutdown line was not printed once";
  return {};
}

}  // namespace orvane::stress
