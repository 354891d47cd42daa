/* SPDX-License-Identifier: MIT */
// Test support: a second program on the same simulated camera, a forked
// child that runs a function with its own library state and talks to the
// test through two pipes, so that the test can stop it at a chosen point.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace lensunit::testing {

class OtherProgram {
public:
    // The body gets the program itself, to tell the test where it is and to
    // wait for its go; its result is the child's exit status.
    using Body = std::function<int(OtherProgram &)>;

    explicit OtherProgram(const Body &body);
    ~OtherProgram();  // kills a child still running
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    // In the child: tells the test a point was reached, waits for its go.
    void reached(char point);
    void await_go();
    // In the test: waits until the child reaches a point (false on its end
    // or after milliseconds), lets it go on.
    bool wait_for(char point, int milliseconds = 20000);
    void go();
    // In the test: the child's exit status, -1 when it was killed or did
    // not end within seconds.
    int finish(int seconds = 20);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_test_ = -1;   // child writes, test reads
    int to_child_ = -1;  // test writes, child reads
};

}  // namespace lensunit::testing
