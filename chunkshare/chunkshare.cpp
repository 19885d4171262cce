// chunkshare: a parent and its child read the file "fichier" 4 bytes at a
// time through the one descriptor they share, each on its own schedule.
// Since the open file description, and with it the offset, is shared across
// the fork, each byte is read once, by whichever process reads next.

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* k_file = "fichier";
constexpr std::size_t k_chunk = 4;

struct Schedule {
    std::string_view label;
    int passes;
    int pause_seconds;
};

constexpr Schedule k_child{"hello fils : ", 4, 4};
constexpr Schedule k_parent{"Hello père : ", 3, 5};

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// strerror's text, without its shared buffer.
const char* error_text(int error)
{
    const char* text = strerrordesc_np(error);
    return text != nullptr ? text : "Unknown error";
}

void report(std::string_view what)
{
    const char* text = error_text(errno);
    std::array<char, 256> line{};
    std::size_t len = 0;
    for (std::string_view part : {std::string_view("chunkshare: "), what, std::string_view(": "),
             std::string_view(text, std::strlen(text)), std::string_view("\n")}) {
        const std::size_t n = part.size() < line.size() - len ? part.size() : line.size() - len;
        std::memcpy(line.data() + len, part.data(), n);
        len += n;
    }
    write_all(STDERR_FILENO, line.data(), len);
}

void sleep_seconds(int seconds)
{
    timespec left{seconds, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) { }
}

// One pass: one read at the shared offset, one line, written whole at once
// so that piped output keeps the order of the reads.  The text is what this
// read returned, up to its first zero byte; a failed or empty read shows none.
void pass(int fd, const Schedule& who)
{
    std::array<char, k_chunk> chunk{};
    ssize_t got = -1;
    if (fd >= 0) {
        do
            got = read(fd, chunk.data(), chunk.size());
        while (got < 0 && errno == EINTR);
    }
    std::size_t text = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (const void* zero = std::memchr(chunk.data(), '\0', text))
        text = static_cast<std::size_t>(static_cast<const char*>(zero) - chunk.data());

    std::array<char, 32> line{};
    std::memcpy(line.data(), who.label.data(), who.label.size());
    std::memcpy(line.data() + who.label.size(), chunk.data(), text);
    line[who.label.size() + text] = '\n';
    write_all(STDOUT_FILENO, line.data(), who.label.size() + text + 1);
}

void run(int fd, const Schedule& who)
{
    for (int i = 0; i < who.passes; ++i) {
        pass(fd, who);
        sleep_seconds(who.pause_seconds);
    }
}

} // namespace

int main()
{
    // Read and write, as the file has always been opened, though it is only
    // read; never created or truncated.  O_NONBLOCK keeps a FIFO or a device
    // named "fichier" from blocking a read, and does nothing to a plain file.
    const int fd = open(k_file, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        report(k_file);

    const pid_t fils = fork();
    if (fils < 0)
        report("fork"); // the parent makes its passes alone
    if (fils == 0) {
        run(fd, k_child);
        return 1;
    }

    run(fd, k_parent);
    // The child is collected before the descriptor is closed.
    if (fils > 0) {
        while (waitpid(fils, nullptr, 0) < 0 && errno == EINTR) { }
    }
    if (fd >= 0)
        close(fd);
    return 1;
}
