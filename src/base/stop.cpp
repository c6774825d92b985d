/*
 * Blocks the stop signals in the calling thread's mask, so one that arrives there stays pending
 * for check() to find, and puts the old mask back at the end.
 */
#include "base/stop.h"

#include <pthread.h>

#include <ctime>
#include <string>

#include "base/error.h"

namespace zaro {

namespace {
constexpr int kStops[] = {SIGTERM, SIGINT, SIGHUP};
}

StopRequests::StopRequests() {
    sigemptyset(&set_);
    sigset_t current;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
    for (int sig : kStops) {
        struct sigaction sa {};
        // Signals ignored or already blocked stay out of set_, so neither check() nor the
        // destructor's loop acts on them.
        if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && !sigismember(&current, sig))
            sigaddset(&set_, sig);
    }
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
}

StopRequests::~StopRequests() {
    if (done_) {
        // Taken before they are let through: they would end a command whose step is whole.
        const struct timespec now {};
        while (::sigtimedwait(&set_, nullptr, &now) > 0) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void StopRequests::check() const {
    if (done_) return;
    // sigpending only looks: the signal is still pending after the throw and is delivered once
    // unblocked.
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    for (int sig : kStops) {
        if (sigismember(&set_, sig) && sigismember(&pending, sig))
            throw Error(std::string("stopped by ") + (sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"));
    }
}

}  // namespace zaro
