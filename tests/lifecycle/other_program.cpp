// SPDX-License-Identifier: MIT
#include "other_program.h"

#include "internal.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

namespace lensunit::testing {

OtherProgram::OtherProgram(const Body &body) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    // Output still buffered at the fork would exist in both processes and appear twice if the body
    // flushed its copy.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(up[0]);
        ::close(down[1]);
        to_test_ = up[1];
        to_child_ = down[0];
        // A program of its own: nothing of the test's library state, and
        // no exit handlers or test framework teardown on the way out.
        reset_state();
        ::_exit(body(*this));
    }
    ::close(up[1]);
    ::close(down[0]);
    to_test_ = up[0];
    to_child_ = down[1];
}

OtherProgram::~OtherProgram() {
    // finish() resets pid_ once it has reaped the child, so no signal goes to a pid the system may
    // have reused.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (to_test_ >= 0) ::close(to_test_);
    if (to_child_ >= 0) ::close(to_child_);
}

void OtherProgram::reached(char point) { (void)!::write(to_test_, &point, 1); }

void OtherProgram::await_go() {
    char go = 0;
    (void)!::read(to_child_, &go, 1);
}

// A child that ends closes the last write end, so poll wakes and read returns 0, giving false
// before the timeout. A different point is consumed and also gives false.
bool OtherProgram::wait_for(char point, int milliseconds) {
    pollfd ready{to_test_, POLLIN, 0};
    char got = 0;
    return ::poll(&ready, 1, milliseconds) == 1 && ::read(to_test_, &got, 1) == 1 && got == point;
}

void OtherProgram::go() { (void)!::write(to_child_, "g", 1); }

int OtherProgram::finish(int seconds) {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Polls every 10 ms, 100 times a second: the default 20 seconds makes 2000 tries.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    // The child is still unreaped here; pid_ stays set for the destructor to kill it.
    return -1;
}

}  // namespace lensunit::testing
