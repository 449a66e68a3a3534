// fifofeed: the writing side of a named pipe.
//
// Creates the FIFO "fichtub" in the working directory (owner read and write
// only, less the file-creation mask), or reuses it when it is already there,
// then opens it for writing. The open blocks until a reader, such as
// fifotap, opens the other end: that meeting is the only synchronisation.
// Then the ten digits "0123456789" go out in one write. The FIFO stays in
// the directory afterwards; remove it by hand.
//
// Anything called "fichtub" that is not a FIFO is left untouched, and a
// failure to create, open or write is reported on standard error with exit
// status 1, never passed off as success.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

static const char path[] = "fichtub";
static const char message[] = "0123456789";  // ten bytes are sent, no terminator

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

    // An existing "fichtub" is reused; what it really is gets checked below.
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        std::perror(path);
        return 1;
    }

    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }

    // Only a FIFO is the channel: a regular file of that name must not have
    // its first bytes overwritten.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        std::fprintf(stderr, "%s: not a named pipe\n", path);
        close(fd);
        return 1;
    }

    if (write(fd, message, sizeof message - 1) < 0) {
        std::perror(path);
        close(fd);
        return 1;
    }
    close(fd);
    return 0;
}
