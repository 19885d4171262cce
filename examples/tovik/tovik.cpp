// tovik: a stand-in for the outside program that pairlaunch starts.  It says
// when it starts and when it ends, naming its argument and its pid, and works
// in between: 3 s for each unit of its argument, so that "tovik 2" outlives
// a 5-second launcher.

#include <array>
#include <charconv>
#include <string_view>

#include <unistd.h>

namespace {

void say(std::string_view arg, std::string_view what)
{
    std::array<char, 128> line{};
    char* p = line.data();
    char* const end = line.data() + line.size();
    auto put = [&](std::string_view s) {
        for (char c : s)
            if (p < end)
                *p++ = c;
    };
    put("tovik ");
    put(arg);
    put(" (pid ");
    p = std::to_chars(p, end, getpid()).ptr;
    put(") : ");
    put(what);
    put("\n");
    [[maybe_unused]] const ssize_t ignored =
        write(STDOUT_FILENO, line.data(), static_cast<std::size_t>(p - line.data()));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view arg = argc > 1 ? argv[1] : "";
    int units = 1;
    std::from_chars(arg.data(), arg.data() + arg.size(), units);
    if (units < 1 || units > 5)
        units = 1;

    say(arg, "je commence");
    // No handler is installed, so no signal can cut the work short.
    sleep(3U * static_cast<unsigned>(units));
    say(arg, "j'ai fini");
    return 0;
}
