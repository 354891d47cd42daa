/* SPDX-License-Identifier: MIT */
/*
 * lensunit-camera: serves a character device (default /dev/cam0) that accepts
 * the camera driver's EIS mode request, so the library can be run against a
 * real device node.  Each mode it receives is logged as one line "EIS <mode>"
 * to the log file and to standard error; any other request is refused.
 *
 *   lensunit-camera [--name NAME] [--log FILE]
 *
 * Runs in the foreground until killed.  Needs the cuse module (/dev/cuse).
 */
#define FUSE_USE_VERSION 31

#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Write direction, 4-byte argument, type '*', number 0xC0. */
#define EIS_IOCTL 0x80042AC0u

static const char *program = "lensunit-camera";
static FILE *log_file;

__attribute__((format(printf, 1, 2))) static void log_line(const char *format, ...)
{
    char line[160];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", program, line);
    if (log_file) {
        fprintf(log_file, "%s\n", line);
        /* The line must be on disk before the caller's request returns. */
        fflush(log_file);
    }
}

static void camera_open(fuse_req_t req, struct fuse_file_info *fi)
{
    fuse_reply_open(req, fi);
}

static void camera_release(fuse_req_t req, struct fuse_file_info *fi)
{
    (void)fi;
    fuse_reply_err(req, 0);
}

/*
 * The mode travels by value in the argument word.  Served unrestricted, the
 * kernel passes that word through as it is; a restricted server would have the
 * kernel copy 4 bytes from the "pointer" the direction bits promise, which
 * fails for a plain integer.  So a request that does not arrive unrestricted
 * is refused rather than misread.
 */
static void camera_ioctl(fuse_req_t req, int cmd, void *arg, struct fuse_file_info *fi,
                         unsigned int flags, const void *in_buf, size_t in_bufsz,
                         size_t out_bufsz)
{
    (void)fi;
    (void)in_buf;
    (void)in_bufsz;
    (void)out_bufsz;
    if ((unsigned int)cmd != EIS_IOCTL) {
        log_line("refused request 0x%08x", (unsigned int)cmd);
        fuse_reply_err(req, ENOTTY);
        return;
    }
    if (!(flags & FUSE_IOCTL_UNRESTRICTED)) {
        log_line("refused restricted EIS request (flags 0x%x)", flags);
        fuse_reply_err(req, EINVAL);
        return;
    }
    int mode = (int)(intptr_t)arg;
    log_line("EIS %d", mode);
    fuse_reply_ioctl(req, 0, NULL, 0);
}

static const struct cuse_lowlevel_ops camera_ops = {
    .open = camera_open,
    .release = camera_release,
    .ioctl = camera_ioctl,
};

static void usage(FILE *out)
{
    fprintf(out,
            "Usage: %s [--name NAME] [--log FILE]\n"
            "Serves /dev/NAME (default cam0) accepting the EIS mode request and logs\n"
            "each mode as \"EIS <mode>\" to FILE and standard error.\n",
            program);
}

int main(int argc, char **argv)
{
    static const struct option options[] = {
        {"name", required_argument, NULL, 'n'},
        {"log", required_argument, NULL, 'l'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    const char *name = "cam0";
    const char *log_path = NULL;
    int option;
    while ((option = getopt_long(argc, argv, "n:l:h", options, NULL)) != -1) {
        switch (option) {
        case 'n': name = optarg; break;
        case 'l': log_path = optarg; break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 2;
        }
    }
    if (optind != argc) {
        usage(stderr);
        return 2;
    }
    if (log_path) {
        log_file = fopen(log_path, "a");
        if (!log_file) {
            fprintf(stderr, "%s: cannot open %s: %s\n", program, log_path, strerror(errno));
            return 1;
        }
    }

    char devname[128];
    int n = snprintf(devname, sizeof devname, "DEVNAME=%s", name);
    if (n < 0 || (size_t)n >= sizeof devname) {
        fprintf(stderr, "%s: device name too long\n", program);
        return 2;
    }
    const char *dev_info[] = {devname};
    struct cuse_info info = {
        .dev_info_argc = 1,
        .dev_info_argv = dev_info,
        .flags = CUSE_UNRESTRICTED_IOCTL,
    };
    /* Foreground and single-threaded: requests are logged in arrival order. */
    char *fuse_argv[] = {argv[0], "-f", "-s", NULL};
    int rc = cuse_lowlevel_main(3, fuse_argv, &info, &camera_ops, NULL);
    if (log_file) fclose(log_file);
    return rc == 0 ? 0 : 1;
}
