// start_library_thread: how the library starts every thread of its own (workers, the blocking
// pool, the console writers, the memory trimmer).
//
// Each such thread blocks SIGTERM and SIGINT for its whole life; the mask is set in the starting
// thread around the start, so the new thread has it from its first instruction. A signal sent to
// the process goes to some thread that does not block it, so those two reach only threads the
// program runs itself. The program can then end its own signal handling safely: once it blocks them
// in its own threads too, a late stop signal stays pending instead of meeting the default action,
// which would end the process by the signal, on whichever thread took it.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace orvane {

// Throws std::system_error as std::thread does when no thread can be made.
template <typename Body>
std::thread start_library_thread(Body&& body) {
  sigset_t stop_signals, previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::forward<Body>(body));
}

}  // namespace orvane
