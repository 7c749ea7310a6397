// Tries each way a program makes a Unix socket and prints what each gave, one line each:
// "socket: ok" or "socket: EACCES", then "socketpair: ..." and "io_uring: ..." (the ring io_uring
// would make a socket through). Run inside a confinement, it shows which of them the filter let
// through.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/io_uring.h>

static void report(const char *what, int ok) {
    const char *name = strerrorname_np(errno);
    printf("%s: %s\n", what, ok ? "ok" : (name ? name : "error"));
}

int main(void) {
    errno = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    report("socket", fd >= 0);
    int pair[2];
    report("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    report("io_uring", syscall(__NR_io_uring_setup, 4, &params) >= 0);
    return 0;
}
