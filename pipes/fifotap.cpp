// fifotap: the reading side of a named pipe.
//
// Opens the FIFO "fichtub" in the working directory for reading; the open
// blocks until a writer, such as fifofeed, opens the other end. It never
// creates the FIFO: start fifofeed first once, or make it with mkfifo. One
// read of up to ten bytes follows, and the line "J’ai lu <bytes>" shows
// exactly the bytes that arrived: all ten digits from fifofeed, nothing
// when a writer closes without writing.
//
// Anything called "fichtub" that is not a FIFO is refused, and a failure to
// open or read is reported on standard error with exit status 1.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

static const char path[] = "fichtub";

// Descriptors 0, 1 and 2 are taken before anything is opened, so that
// "fichtub" can never land on one of them when the program was started with
// one of them closed. A missing one becomes /dev/null opened for reading
// only: nothing is read from it, and a write to it fails as a write to a
// closed descriptor does, so a lost trace or message is still a lost one.
static void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDONLY) < 0) {
            std::exit(1);
        }
    }
}

int main()
{
    hold_standard_descriptors();

    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }

    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "%s: not a named pipe\n", path);
        close(fd);
        return 1;
    }

    // Ten bytes for the message and one for the terminating zero, which goes
    // right after the bytes actually read.
    char text[11] = {};
    ssize_t got = read(fd, text, 10);
    if (got < 0) {
        std::perror(path);
        close(fd);
        return 1;
    }
    text[got] = '\0';

    std::printf("J’ai lu %s\n", text);
    close(fd);

    // The line must have gone out: a full disk or a closed standard output
    // would otherwise lose it without a word.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::perror("standard output");
        return 1;
    }
    return 0;
}
