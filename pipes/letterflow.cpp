// letterflow: a parent process sends the alphabet to its child through an
// anonymous pipe.
//
// The program shows the two descriptors of `tube` before the pipe exists
// (still -1, no descriptor) and after (on a fresh shell, 3 for the read end
// and 4 for the write end), then forks. The parent writes "a" to "z", one
// byte per write; the child prints every byte on a line of its own until the
// pipe reports end of file, which happens only once every write end is
// closed, the child's own copy included.
//
// Standard output is deliberately not flushed before the fork. On a
// terminal it is line-buffered and the header is already out; redirected to
// a file or a pipe it is still in the buffer, so both processes carry a copy
// and the header appears twice: once before the letters (the child's, at its
// exit) and once after them (the parent's, at its exit).

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static int tube[2] = {-1, -1};  // [0] read end, [1] write end; -1 until the pipe exists

// Descriptors 0, 1 and 2 are taken before anything is opened, so that an
// end of the pipe can never land on one of them when the program was
// started with one of them closed. A missing one becomes /dev/null opened
// for reading only: nothing is read from it, and a write to it fails as a
// write to a closed descriptor does, so a lost trace is still a lost one.
static void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) < 0) {
            std::exit(1);
        }
    }
}

// True when everything written on standard output went out; a full disk or
// a closed output would otherwise lose the trace without a word.
static bool trace_written()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        return false;
    }
    return true;
}

int main()
{
    hold_standard_descriptors();
    std::printf("\navant:  tube[0]=%d et tube[1]=%d", tube[0], tube[1]);
    if (pipe(tube) != 0) {
        std::perror("impossible de créer un tube");
        std::exit(2);
    }
    std::printf("\n après: tube[0]=%d et tube[1]=%d\n", tube[0], tube[1]);

    pid_t pid = fork();
    if (pid < 0) {
        std::perror("impossible de créer un processus");
        std::exit(2);
    }

    if (pid == 0) {
        // Child: reader. Its own copy of the write end must go, or it would
        // keep the pipe open and never see end of file.
        signed char c;
        close(tube[1]);
        while (read(tube[0], &c, 1) > 0) {
            std::printf("%c\n", c);
        }
        close(tube[0]);
        std::exit(trace_written() ? 0 : 1);
    }

    // Parent: writer. 26 bytes fit in the pipe, so no write blocks.
    signed char c;
    int status;
    close(tube[0]);
    for (c = 'a'; c <= 'z'; c++) {
        write(tube[1], &c, 1);
    }
    close(tube[1]);  // the last write end: the child now sees end of file
    wait(&status);

    // A child that did not end well fails the whole run. It has said why
    // itself, unless a signal ended it; and since both write to the same
    // output, its report stands for the parent's too.
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "le processus fils a été tué par le signal %d\n", WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::exit(1);
    }
    std::exit(trace_written() ? 0 : 1);
}
