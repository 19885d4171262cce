/*
 * Makes and removes uniquely named directories, and moves whole files between disk and strings
 * byte for byte.
 */
#include "scratch.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harness {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/procpair-test.XXXXXX";
    // mkdtemp writes the unique suffix over the X's in tmpl itself.
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // This overload hands file errors back in its argument instead of throwing from the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view bytes, unsigned mode)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Set explicitly, so the umask does not alter the mode.
    chmod(path.c_str(), mode);
}

} // namespace harness
