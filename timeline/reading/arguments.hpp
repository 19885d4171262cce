// What a call's arguments say, as strace writes them: strings with C
// escapes, argv arrays, -y's "3</path>", timespecs and siginfo fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace timeline {

// Of what a read or write moved, the drawings show no more than this.
inline constexpr std::size_t k_shown_bytes = 200;

// "\"abc\"..." -> "abc": the bytes of a string argument, appended to
// `out`, at most `limit` of them, ended where a UTF-8 character ends.
// True if strace cut it at -s, or the limit did.  The argument may run
// on to the unsplit rest of the call's: "\"abc\"..., 4096".
bool append_string_arg(std::string& out, std::string_view arg, std::size_t limit = std::string::npos);

std::string string_arg(std::string_view arg, bool* cut = nullptr);

// "[\"tovik\", \"1\"]" -> "tovik 1", the program's own name cut to its base.
std::string argv_arg(std::string_view arg);

// "3</tmp/fichier>" -> 3, with "/tmp/fichier" appended to `path`; -1 if
// there is no number.
int fd_and_path(std::string_view arg, std::string& path);

// A read's or write's descriptor, the path that -y gave it, and its bytes,
// as far as the drawings show them, unescaped.
struct Io {
    int fd = -1;
    std::string_view path;
    std::string_view text;
    bool cut = false; // by strace at -s, or at what the drawings show
};

// Where a read's or write's bytes are in the argument after its
// descriptor: the string itself, with nothing quoted after it ("abc",
// 4096); the first string of several (sendto's, with an address after it);
// or the first iov_base of an iovec array or a msghdr (readv, sendmsg).
enum class Buffer { plain, first, iov };

// A read's or write's descriptor and buffer arguments read, their path and
// bytes unescaped and appended to `into`, which the Io views.
Io read_io(std::string_view fd, std::string_view buffer, std::string& into, Buffer shape = Buffer::plain);

// "{tv_sec=5, tv_nsec=0}" -> 5.
double timespec_arg(std::string_view arg);

// "si_pid=10" -> 10, the field `name` of a struct.
std::optional<long> field_arg(std::string_view arg, std::string_view name);

// A word as a shell would need it typed: bare if it is plain, else in
// single quotes.
std::string shell_quoted(const std::string& word);

} // namespace timeline
