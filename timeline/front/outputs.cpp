#include "front/outputs.hpp"

#include "say.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

namespace timeline {

namespace {

    // A file as the kernel knows it; a path that does not exist yet is
    // known by its folder and its name.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
        std::string name; // for a file to be made: its name in that folder
        bool regular = false; // or to be made: writing it truncates it
        bool fifo = false;

        bool operator==(const FileId& other) const
        {
            return dev == other.dev && ino == other.ino && name == other.name;
        }
    };

    // Where a path that does not exist yet leads: a dangling symlink names
    // the file that writing through it makes.  No further than the kernel
    // follows, should the links loop.
    std::string made_at(std::string path)
    {
        constexpr int k_hops = 40;
        std::array<char, PATH_MAX> target{};
        for (int hop = 0; hop < k_hops; ++hop) {
            const ssize_t size = readlink(path.c_str(), target.data(), target.size());
            if (size < 0 || static_cast<std::size_t>(size) == target.size())
                break;
            const std::string_view to(target.data(), static_cast<std::size_t>(size));
            const auto slash = path.rfind('/');
            path = to.starts_with('/') || slash == std::string::npos ? std::string(to)
                                                                     : path.substr(0, slash + 1).append(to);
        }
        return path;
    }

    std::optional<FileId> identify(const std::string& given)
    {
        struct stat st { };
        if (stat(given.c_str(), &st) == 0)
            return FileId{st.st_dev, st.st_ino, "", S_ISREG(st.st_mode), S_ISFIFO(st.st_mode)};
        const std::string path = made_at(given);
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (stat(folder.c_str(), &st) != 0)
            return std::nullopt; // opening it will say why
        return FileId{st.st_dev, st.st_ino, path.substr(slash + 1), true, false};
    }

    std::optional<FileId> identify(int fd)
    {
        struct stat st { };
        if (fstat(fd, &st) != 0)
            return std::nullopt;
        return FileId{st.st_dev, st.st_ino, "", S_ISREG(st.st_mode), S_ISFIFO(st.st_mode)};
    }

    struct Named {
        const char* option;
        const std::string* path;
        std::optional<FileId> id;
    };

    // Why the outputs would destroy something, if they would.
    std::optional<std::string> clash(const Args& args, const std::vector<Named>& outputs)
    {
        // The traces read: the one drawn, and the one it is compared with.
        std::vector<std::pair<FileId, const char*>> inputs;
        for (const auto& [path, what] : {std::pair{&args.read, "the trace being read"},
                 std::pair{&args.compare, "the trace compared with"}})
            if (*path)
                if (const auto id = identify(**path))
                    inputs.emplace_back(*id, what);
        const std::optional<FileId> out = identify(STDOUT_FILENO);
        // stdout carries the text drawing unless -o is given, and a command's own output.
        const bool out_busy = !args.output || !args.read;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const Named& o = outputs[i];
            if (!o.id)
                continue;
            for (const auto& [input, what] : inputs)
                if (*o.id == input)
                    return std::string(o.option) + " " + *o.path + ": is " + what;
            if (!o.id->regular)
                continue; // a terminal, a pipe, /dev/null: each write goes where it goes
            for (std::size_t k = 0; k < i; ++k)
                if (outputs[k].id && *outputs[k].id == *o.id)
                    return std::string(o.option) + " " + *o.path + ": is also the file of " +
                        outputs[k].option;
            if (out_busy && out && *o.id == *out)
                return std::string(o.option) + " " + *o.path + ": is also timeline's standard output";
        }
        return std::nullopt;
    }

    // Opens `path` for a drawing, or says why it cannot.  A FIFO that no
    // process reads would block the open for ever: it is refused instead.
    bool open_output(const Named& named, std::optional<OutputFile>& file)
    {
        const std::string& path = *named.path;
        int reader_check = -1;
        if (named.id && named.id->fifo) {
            reader_check = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader_check < 0) {
                say(std::string(named.option) + " " + path + ": " +
                    (errno == ENXIO ? "no process reads this FIFO" : std::strerror(errno)));
                return false;
            }
        }
        errno = 0;
        const bool opened = file.emplace().open(path);
        const int error = errno;
        // Held open until now, so that the reader's end stayed open for it.
        if (reader_check >= 0)
            close(reader_check);
        if (opened)
            return true;
        say(std::string(named.option) + " " + path + ": " + std::strerror(error != 0 ? error : EIO));
        return false;
    }

    // Whether a terminal is at `path`, for -o's --color=auto.
    bool is_terminal(const std::string& path)
    {
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        const bool terminal = fd >= 0 && isatty(fd) != 0;
        if (fd >= 0)
            close(fd);
        return terminal;
    }

} // namespace

bool open_outputs(const Args& args, Outputs& out)
{
    std::vector<Named> named;
    // --otlp's target is a file unless it is a collector's.
    const std::optional<std::string> otlp_file =
        args.otlp && !args.otlp->empty() && !is_url(*args.otlp) ? args.otlp : std::nullopt;
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 5> k_outputs{{
        {"-o", &args.output},
        {"--svg", &args.svg},
        {"--json", &args.json},
        {"--otlp", &otlp_file},
        {"--save", &args.save},
    }};
    for (const auto& [option, path] : k_outputs)
        if (*path)
            named.push_back({option, &**path, identify(**path)});
    if (const auto why = clash(args, named)) {
        say(*why);
        return false;
    }
    for (const Named& n : named) {
        const std::string_view option = n.option;
        std::optional<OutputFile>& file = option == "-o" ? out.text_file
            : option == "--svg"                          ? out.svg
            : option == "--json"                         ? out.json
            : option == "--otlp"                         ? out.otlp
                                                         : out.save;
        if (!open_output(n, file))
            return false;
    }
    if (out.text_file) {
        out.text_name = *args.output;
        out.text_at_terminal = is_terminal(*args.output);
    } else {
        out.text_at_terminal = isatty(STDOUT_FILENO) != 0;
    }
    return true;
}

namespace {

    // Each file being written beside the one it replaces, until it does.
    std::vector<std::string>& unfinished()
    {
        static std::vector<std::string> paths;
        return paths;
    }

    // The file that writing `path` replaces, with the mode that it keeps;
    // none for what is no regular file (a FIFO, a terminal, /dev/null),
    // which is written as it is.
    struct Replaced {
        std::string target;
        mode_t mode = 0;
    };
    std::optional<Replaced> replaced(const std::string& path)
    {
        struct stat st { };
        if (stat(path.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return std::nullopt; // a FIFO, a terminal, /dev/null: written as it is
            std::array<char, PATH_MAX> real{};
            if (realpath(path.c_str(), real.data()) == nullptr)
                return std::nullopt;
            // Through a symlink, the file that it leads to is replaced.
            return Replaced{real.data(), static_cast<mode_t>(st.st_mode & 07777)};
        }
        const mode_t mask = umask(0);
        umask(mask);
        return Replaced{made_at(path), static_cast<mode_t>(0666 & ~mask)};
    }

} // namespace

namespace {

    // stdout, written a buffer at a time with write(2), whose first
    // failure is kept: errno has long changed by the time it is flushed.
    class StdoutBuffer : public std::streambuf {
    public:
        StdoutBuffer() { setp(bytes_.data(), bytes_.data() + bytes_.size()); }
        ~StdoutBuffer() override
        {
            (void)StdoutBuffer::sync();
            std::cout.rdbuf(nullptr); // cout's last flush, at exit, comes after this
        }
        StdoutBuffer(const StdoutBuffer&) = delete;
        StdoutBuffer& operator=(const StdoutBuffer&) = delete;
        int error = 0;

    protected:
        int_type overflow(int_type c) override
        {
            if (sync() != 0)
                return traits_type::eof();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override
        {
            const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
            setp(bytes_.data(), bytes_.data() + bytes_.size());
            if (error != 0)
                return -1;
            for (std::string_view left = held; !left.empty();) {
                const ssize_t n = write(STDOUT_FILENO, left.data(), left.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    error = n < 0 ? errno : EIO;
                    return -1;
                }
                left.remove_prefix(static_cast<std::size_t>(n));
            }
            return 0;
        }

    private:
        std::array<char, 1 << 16> bytes_{};
    };

    StdoutBuffer& stdout_buffer()
    {
        static StdoutBuffer buffer;
        return buffer;
    }

} // namespace

void keep_stdout_errors() { std::cout.rdbuf(&stdout_buffer()); }

int stdout_error() { return stdout_buffer().error; }

void discard_unfinished()
{
    for (const std::string& path : unfinished())
        (void)unlink(path.c_str());
    unfinished().clear();
}

bool OutputFile::open(const std::string& path)
{
    if (const auto file = replaced(path)) {
        // Beside it, in its folder, where the rename is atomic.
        const auto slash = file->target.rfind('/') + 1; // 0 where there is none
        std::string temp =
            file->target.substr(0, slash) + "." + file->target.substr(slash) + ".timeline-XXXXXX";
        // In a folder that timeline may not write in, the file itself is written.
        if (const int fd = mkostemp(temp.data(), O_CLOEXEC); fd >= 0) {
            (void)fchmod(fd, file->mode);
            ::close(fd);
            beside_ = temp;
            named_ = file->target;
            unfinished().push_back(beside_);
        }
    }
    const std::string& written = beside_.empty() ? path : beside_;
    if (buf_.open(written, std::ios::out | std::ios::binary | std::ios::trunc) != nullptr) {
        // The command recorded must not hold timeline's outputs open: a
        // reader of one would wait for a daemon it left behind.
        (void)fcntl(buf_.descriptor(), F_SETFD, FD_CLOEXEC);
        return true;
    }
    setstate(std::ios::failbit);
    return false;
}

bool OutputFile::commit()
{
    if (beside_.empty())
        return true;
    if (rename(beside_.c_str(), named_.c_str()) == 0) {
        std::erase(unfinished(), beside_);
        beside_.clear();
        return true;
    }
    const int error = errno;
    discard();
    errno = error;
    return false;
}

void OutputFile::discard()
{
    if (beside_.empty())
        return;
    if (buf_.is_open())
        (void)buf_.close();
    (void)unlink(beside_.c_str());
    std::erase(unfinished(), beside_);
    beside_.clear();
}

bool OutputFile::close()
{
    errno = 0;
    const bool closed = buf_.close() != nullptr;
    buf_.kept(0, !closed);
    return closed && good() && error() == 0;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c)
{
    errno = 0;
    const int_type r = std::filebuf::overflow(c);
    return kept(r, traits_type::eq_int_type(r, traits_type::eof()));
}

std::streamsize OutputFile::Buffer::xsputn(const char_type* s, std::streamsize n)
{
    errno = 0;
    const std::streamsize r = std::filebuf::xsputn(s, n);
    return kept(r, r < n);
}

int OutputFile::Buffer::sync()
{
    errno = 0;
    const int r = std::filebuf::sync();
    return kept(r, r != 0);
}

OutputFile::Buffer::pos_type OutputFile::Buffer::seekoff(
    off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which)
{
    errno = 0;
    const pos_type r = std::filebuf::seekoff(off, dir, which);
    return kept(r, r == pos_type(off_type(-1)) && errno != ESPIPE);
}

OutputFile::Buffer::pos_type OutputFile::Buffer::seekpos(pos_type pos, std::ios_base::openmode which)
{
    errno = 0;
    const pos_type r = std::filebuf::seekpos(pos, which);
    return kept(r, r == pos_type(off_type(-1)) && errno != ESPIPE);
}

// The same fault says the same on every output: the error of the write
// that failed first, wherever in the drawing it came.
bool close_output(OutputFile& file, bool whole, const std::string& name)
{
    if (file.close() && whole) {
        if (file.commit())
            return true;
        say(name + ": " + std::strerror(errno));
        return false;
    }
    file.discard();
    say(name + ": " + std::strerror(file.error() != 0 ? file.error() : EIO));
    return false;
}

} // namespace timeline
