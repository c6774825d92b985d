#pragma once
// SIGTERM, SIGINT and SIGHUP (a service stop, ^C, a closed session) held
// back while a step runs that must end whole or not at all, so that one
// told to stop undoes its step first, as a failed step does, and then ends
// by the signal once it is let through again. The step asks at its safe
// points (check). Once it is past its commit (done), nothing is left to
// undo and a stop ends nothing: what came, and what comes while this lives,
// is dropped, and the command finishes as one that was not stopped.
// Signals already held back or ignored are left as they are.
#include <signal.h>

namespace zaro {

class StopRequests {
public:
    StopRequests();
    // Lets them through again: one that came before done() ends the process now.
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;

    // Throws zaro::Error ("stopped by SIGTERM") when one came, until done().
    void check() const;
    // The step is past its commit.
    void done() { done_ = true; }

private:
    sigset_t set_, old_;
    bool done_ = false;
};

}  // namespace zaro
