// SPDX-License-Identifier: MIT
#include "line_log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "output.h"

namespace lensunit::tool {

namespace {

pid_t logger = -1;

// "2027-01-02T09:30:00.123Z".
std::string timestamp() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

// One whole line in one write, so that tools logging to the same file at
// once never mix inside a line.  A line the log cannot take is lost, not
// the command.
void log_line(int log, long pid, const char *stream, std::string_view text) {
    std::string line =
        timestamp() + " " + std::to_string(pid) + " " + stream + ": " + printable(text) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(log, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Stream {
    int from;             // the pipe the tool writes into
    int to;               // where the lines go as ever
    const char *name;     // "out" or "err"
    std::string pending;  // a line without its end yet
    bool binary = false;  // binary data: passed on, not logged
};

// Passes a chunk on and logs its complete lines; false when the reader of
// the stream has gone, which the tool must then see as it would have.
bool pass(Stream &stream, const char *data, std::size_t size, int log, long pid) {
    if (!stream.binary && std::memchr(data, '\0', size) != nullptr) {
        stream.binary = true;
        log_line(log, pid, stream.name, "(binary output, not logged)");
        stream.pending.clear();
    }
    if (!stream.binary) {
        stream.pending.append(data, size);
        std::size_t end;
        while ((end = stream.pending.find('\n')) != std::string::npos) {
            log_line(log, pid, stream.name, std::string_view(stream.pending).substr(0, end));
            stream.pending.erase(0, end + 1);
        }
    }
    return write_all(stream.to, data, size);
}

// The logging process: until both pipes close.
[[noreturn]] void run_logger(Stream (&streams)[2], int log, long pid) {
    ::signal(SIGPIPE, SIG_IGN);
    int open_streams = 2;
    while (open_streams > 0) {
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = {streams[i].from, POLLIN, 0};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            Stream &stream = streams[i];
            if (stream.from < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[65536];
            ssize_t n = ::read(stream.from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && pass(stream, chunk, static_cast<std::size_t>(n), log, pid)) continue;
            // The end, or a reader gone: closing the pipe gives the tool its
            // EPIPE as it would have had.
            if (!stream.binary && !stream.pending.empty())
                log_line(log, pid, stream.name, stream.pending);
            ::close(stream.from);
            stream.from = -1;
            --open_streams;
        }
    }
    ::_exit(0);
}

}  // namespace

int start_line_log(const std::string &path, int argc, char **argv) {
    int log = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) return failure("cannot open the log %s: %s", path.c_str(), std::strerror(errno));
    long pid = static_cast<long>(::getpid());
    std::string command;
    for (int i = 0; i < argc; ++i) command += std::string(i ? " " : "") + argv[i];
    log_line(log, pid, "run", command);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return failure("cannot start the log: %s", std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0)
        return failure("cannot start the log: %s", std::strerror(errno));
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child < 0) return failure("cannot start the log: %s", std::strerror(errno));
    if (child == 0) {
        ::close(out[1]);
        ::close(err[1]);
        Stream streams[2] = {{out[0], STDOUT_FILENO, "out", {}},
                             {err[0], STDERR_FILENO, "err", {}}};
        run_logger(streams, log, pid);
    }
    ::close(log);
    ::close(out[0]);
    ::close(err[0]);
    // The pipes take the place of standard output and error (without
    // close-on-exec, so that a program sim run starts is logged too).
    if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0)
        return failure("cannot start the log: %s", std::strerror(errno));
    ::close(out[1]);
    ::close(err[1]);
    // Lines in the order they were printed, whichever stream.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    logger = child;
    return kExitSuccess;
}

bool line_log_active() { return logger > 0; }

void finish_line_log() {
    if (logger <= 0) return;
    std::fflush(nullptr);
    // Both ends go to /dev/null, so that nothing printed later blocks or fails.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    } else {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    }
    int status = 0;
    while (::waitpid(logger, &status, 0) < 0 && errno == EINTR) {
    }
    logger = -1;
}

}  // namespace lensunit::tool
