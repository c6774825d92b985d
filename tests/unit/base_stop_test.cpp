#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/error.h"
#include "base/stop.h"

namespace zaro {
namespace {

// How a child that runs `step` ends: its exit status, or 128 and the signal.
int endOf(const std::function<void()>& step) {
    pid_t pid = ::fork();
    if (pid == 0) {
        step();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A stop that comes while a step runs is seen at its next check, and ends
// the process by its signal once let through; one that comes once the step
// is done ends nothing, before or after done().
TEST(StopRequests, AStopEndsAStepUntilItIsDone) {
    struct Case {
        int sig;
        bool before, done;
        int end;
    } cases[] = {
        {SIGTERM, true, false, 128 + SIGTERM},
        {SIGHUP, true, false, 128 + SIGHUP},
        {SIGINT, true, true, 0},
        {SIGTERM, false, true, 0},
        {SIGHUP, false, true, 0},
    };
    for (const auto& c : cases) {
        int end = endOf([&] {
            StopRequests stop;
            auto stopped = [&] {
                try {
                    stop.check();
                    return false;
                } catch (const Error&) {
                    return true;
                }
            };
            if (c.before) ::raise(c.sig);
            if (stopped() != c.before) ::_exit(3);
            if (!c.done) return;
            stop.done();
            ::raise(c.sig);
            if (stopped()) ::_exit(4);
        });
        EXPECT_EQ(end, c.end) << "signal " << c.sig << (c.before ? " before" : " after") << " done " << c.done;
    }
}

}  // namespace
}  // namespace zaro
