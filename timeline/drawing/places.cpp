#include "drawing/places.hpp"

#include <algorithm>
#include <array>

namespace timeline {

namespace {

    // What -y and -yy call a socket: "socket:[7]", "UNIX-STREAM:[7->8]",
    // "TCP:[127.0.0.1:80->127.0.0.1:51000]".
    bool is_socket(std::string_view path)
    {
        constexpr std::array k_sockets{"socket:", "UNIX", "TCP", "UDP", "NETLINK", "RAW", "SCTP", "L2TP"};
        return !path.starts_with('/') && std::any_of(k_sockets.begin(), k_sockets.end(), [&](const char* p) {
            return path.starts_with(p);
        });
    }

    std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

    // What the system reads for a program before and around its own work:
    // the loader's libraries, locale and configuration files, /proc and /sys.
    bool is_system_file(std::string_view path)
    {
        constexpr std::array k_system{"/etc/", "/usr/", "/lib", "/proc/", "/sys/"};
        if (std::any_of(k_system.begin(), k_system.end(), [&](const char* p) { return path.starts_with(p); }))
            return true;
        const std::string_view name = base_name(path);
        return name.size() > 3 && (name.find(".so.") != std::string_view::npos || name.ends_with(".so"));
    }

    // Whether a file's name reads like what the drawings call a place that
    // is no file: "pipe 2", "socket 1", "descriptor 5", "the terminal".
    bool reads_as_place(std::string_view name)
    {
        constexpr std::array<std::string_view, 3> k_numbered{"pipe ", "socket ", "descriptor "};
        for (const std::string_view kind : k_numbered)
            if (name.starts_with(kind) && name.size() > kind.size() &&
                name.find_first_not_of("0123456789", kind.size()) == std::string_view::npos)
                return true;
        constexpr std::array<std::string_view, 3> k_named{"the terminal", "a pipe", "a socket"};
        return std::find(k_named.begin(), k_named.end(), name) != k_named.end();
    }

} // namespace

bool shown(const Event& e, bool all)
{
    constexpr double k_wait_shown = 0.05;
    switch (traits(e.kind).shown) {
    case Shown::always:
        return true;
    case Shown::never:
        return false;
    case Shown::unless_system:
        return all || !is_system_file(e.path);
    case Shown::if_long:
        return all || e.seconds < 0 || e.seconds >= k_wait_shown;
    }
    return true;
}

PlaceKind kind_of(std::string_view path)
{
    if (path.empty())
        return PlaceKind::unnamed;
    if (path.starts_with("pipe:"))
        return PlaceKind::pipe;
    if (is_socket(path))
        return PlaceKind::socket;
    if (path.starts_with("/dev/pts/") || path.starts_with("/dev/tty") || path == "/dev/console")
        return PlaceKind::terminal;
    if (path == "/dev/null")
        return PlaceKind::null;
    if (path.starts_with("/dev/"))
        return PlaceKind::device;
    return path.starts_with('/') ? PlaceKind::file : PlaceKind::other;
}

SocketEnds socket_ends(std::string_view path)
{
    SocketEnds out;
    out.datagram =
        path.starts_with("UNIX-DGRAM") || path.starts_with("UNIX-SEQPACKET") || path.starts_with("UDP");
    const std::size_t open = path.find('[');
    const std::size_t close = path.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
        return out;
    std::string_view inside = path.substr(open + 1, close - open - 1);
    // A Unix socket's path follows its inodes: "7->8,\"/run/x.sock\"".
    if (path.starts_with("UNIX"))
        inside = inside.substr(0, inside.find(','));
    const std::size_t arrow = inside.find("->");
    out.local = inside.substr(0, arrow);
    if (arrow != std::string_view::npos)
        out.remote = inside.substr(arrow + 2);
    return out;
}

bool Fifos::add(std::string_view path)
{
    if (path.empty() || std::find(made_.begin(), made_.end(), path) != made_.end())
        return false;
    made_.emplace_back(path);
    return true;
}

bool Fifos::names(std::string_view path) const
{
    // mknod may have been given a relative path; -y gives the whole one.
    return std::any_of(made_.begin(), made_.end(), [&](const std::string& fifo) {
        return path == fifo ||
            (!fifo.starts_with('/') && path.ends_with(fifo) && path[path.size() - fifo.size() - 1] == '/');
    });
}

PlaceKind Fifos::kind(std::string_view path) const
{
    const PlaceKind k = kind_of(path);
    return k == PlaceKind::file && names(path) ? PlaceKind::fifo : k;
}

void Places::made_fifo(std::string_view path) { fifos_.add(path); }

PlaceKind Places::kind(std::string_view path) const { return fifos_.kind(path); }

std::string Places::connection(std::string_view path) const
{
    const SocketEnds ends = socket_ends(path);
    if (ends.remote.empty())
        return std::string(ends.local.empty() ? path : ends.local);
    const auto [first, second] = std::minmax(ends.local, ends.remote);
    return std::string(first).append("|").append(second);
}

void Places::saw(std::string_view path, Proc who, bool writes)
{
    switch (kind(path)) {
    case PlaceKind::pipe:
    case PlaceKind::fifo: {
        auto it = pipes_.find(path);
        if (it == pipes_.end()) {
            it = pipes_.emplace(std::string(path), Pipe{}).first;
            order_.push_back(it->first);
            if (!path.starts_with("pipe:"))
                files_.insert(it->first); // a FIFO is named as files are
        }
        Proc& end = writes ? it->second.writer : it->second.reader;
        end = end.pid != 0 ? end : who;
        return;
    }
    case PlaceKind::socket: {
        const auto [it, added] = sockets_.try_emplace(connection(path));
        if (added)
            order_.push_back(it->first);
        if (it->second.second.pid != 0)
            return;
        auto& [first, second] = it->second;
        if (first.pid == 0)
            first = who;
        else if (second.pid == 0 && first != who)
            second = who;
        return;
    }
    case PlaceKind::file:
        if (!files_.contains(path))
            files_.emplace(path);
        return;
    default:
        return;
    }
}

const Places::Pipe* Places::pipe(std::string_view path) const
{
    const auto it = pipes_.find(path);
    return it == pipes_.end() || it->second.number == 0 ? nullptr : &it->second;
}

// Each file by its last components, as few as tell it from every other
// file of the drawing: "a/x" and "b/x"; ".git/HEAD" and "logs/HEAD".
void Places::shorten()
{
    std::unordered_map<std::string_view, int> uses; // by suffix: how many files end so
    const auto each_suffix = [](std::string_view path, auto&& f) {
        for (std::size_t at = path.size(); at-- > 0;)
            if (path[at] == '/' && at + 1 < path.size() && !f(path.substr(at + 1)))
                return;
        f(path);
    };
    for (const std::string& path : files_)
        each_suffix(path, [&](std::string_view suffix) {
            ++uses[suffix];
            return true;
        });
    for (const std::string& path : files_) {
        std::string_view shortest = path;
        each_suffix(path, [&](std::string_view suffix) {
            if (uses[suffix] != 1 || reads_as_place(suffix))
                return true;
            shortest = suffix;
            return false;
        });
        if (reads_as_place(shortest))
            short_.emplace(path, "./" + path); // relative, and with no folder to tell it
        else if (shortest != base_name(path))
            short_.emplace(path, shortest);
    }
}

std::string Places::name(std::string_view path, int fd) const
{
    switch (kind(path)) {
    case PlaceKind::unnamed:
        return fd >= 0 ? "descriptor " + std::to_string(fd) : "";
    case PlaceKind::terminal:
        return "the terminal";
    case PlaceKind::pipe:
        if (const Pipe* p = pipe(path))
            return "pipe " + std::to_string(p->number);
        return "a pipe";
    case PlaceKind::socket:
        if (const auto it = socket_numbers_.find(connection(path)); it != socket_numbers_.end())
            return "socket " + std::to_string(it->second);
        return "a socket";
    case PlaceKind::fifo:
    case PlaceKind::file:
        if (const auto it = short_.find(path); it != short_.end())
            return it->second;
        return std::string(base_name(path));
    case PlaceKind::null:
    case PlaceKind::device:
    case PlaceKind::other:
        break;
    }
    return std::string(path);
}

} // namespace timeline
