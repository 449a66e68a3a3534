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

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static int tube[2] = {-1, -1};  // [0] read end, [1] write end; -1 until the pipe exists

int main()
{
    std::printf("\navant:  tube[0]=%d et tube[1]=%d", tube[0], tube[1]);
    pipe(tube);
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
        std::exit(0);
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
    std::exit(0);
}
