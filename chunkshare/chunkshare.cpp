// chunkshare: a parent and its child read the file "fichier" 4 bytes at a
// time through the one descriptor they share, each on its own schedule.
// Since the open file description, and with it the offset, is shared across
// the fork, each byte is read once, by whichever process reads next.

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* k_file = "fichier";
// Each read takes at most 4 bytes, so that the two processes interleave.
constexpr std::size_t k_chunk = 4;
// Both processes end with 1, as the program always has.
constexpr int k_status = 1;

struct Schedule {
    std::string_view label;
    int passes;
    unsigned pause_seconds;
};

constexpr Schedule k_child{"hello fils : ", 4, 4};
constexpr Schedule k_parent{"Hello père : ", 3, 5};

// A line is at most a label, a chunk and a newline.
constexpr std::size_t k_line_max = 32;
static_assert(k_parent.label.size() + k_chunk + 1 <= k_line_max);

void report(const char* what)
{
    dprintf(STDERR_FILENO, "chunkshare: %s: %s\n", what, strerrordesc_np(errno));
}

// Started with 0, 1 or 2 closed, the open of "fichier" would take that
// number, and the lines meant for stdout would be written into the file.
// /dev/null fills each gap first, as OpenSSH's sanitise_stdfd does.
void fill_standard_descriptors()
{
    int fd = open("/dev/null", O_RDWR);
    while (fd >= 0 && fd <= STDERR_FILENO)
        fd = open("/dev/null", O_RDWR);
    if (fd > STDERR_FILENO)
        close(fd);
}

// A descriptor of the program's own, moved above 2.  Where /dev/null
// cannot be opened (a nodev mount), a closed standard descriptor stays
// closed, and "fichier" would take its number.  Moved up rather than
// refused, the run stays what it is with /dev/null: the lines meant for
// the closed stream are lost, none reaches the file, the status is 1.
int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// Every line is one write(2): a line is far under PIPE_BUF, so it reaches a
// pipe whole and in the order of the reads, never split between the two.
void put_line(const char* line, std::size_t size)
{
    [[maybe_unused]] const ssize_t ignored = write(STDOUT_FILENO, line, size);
}

// One pass: one read at the shared offset, then its line.  The text is what
// this read returned, up to its first zero byte; a failed or empty read
// shows none.  No handler is installed, so neither the read nor the sleep
// can be cut short by a signal.
void pass(int fd, const Schedule& who)
{
    std::array<char, k_chunk> chunk{};
    const ssize_t got = fd >= 0 ? read(fd, chunk.data(), chunk.size()) : -1;
    std::size_t text = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (const void* zero = std::memchr(chunk.data(), '\0', text))
        text = static_cast<std::size_t>(static_cast<const char*>(zero) - chunk.data());

    std::array<char, k_line_max> line{};
    std::memcpy(line.data(), who.label.data(), who.label.size());
    std::memcpy(line.data() + who.label.size(), chunk.data(), text);
    line[who.label.size() + text] = '\n';
    put_line(line.data(), who.label.size() + text + 1);
}

void run(int fd, const Schedule& who)
{
    for (int i = 0; i < who.passes; ++i) {
        pass(fd, who);
        sleep(who.pause_seconds);
    }
}

} // namespace

int main()
{
    fill_standard_descriptors();

    // Read and write, as the file has always been opened, though it is only
    // read; never created or truncated.  O_NONBLOCK keeps a FIFO or a device
    // named "fichier" from blocking a read, and does nothing to a plain file.
    const int fd = above_standard(open(k_file, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd < 0)
        report(k_file);

    const pid_t child = fork();
    if (child < 0)
        report("fork"); // the parent makes its passes alone
    if (child == 0) {
        run(fd, k_child);
        return k_status;
    }

    run(fd, k_parent);
    // The child is collected before the descriptor is closed.
    if (child > 0)
        waitpid(child, nullptr, 0);
    if (fd >= 0)
        close(fd);
    return k_status;
}
