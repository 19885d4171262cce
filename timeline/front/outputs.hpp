// Where the drawings go: the files that -o, --svg and --json name, each
// checked and opened before anything runs, so that no file is destroyed
// and a mistyped folder costs nothing.
#pragma once

#include "front/collector.hpp"
#include "front/options.hpp"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

namespace timeline {

// A file that a drawing is written to, which keeps the error of its first
// write that failed: the stream itself keeps none, and errno has long
// changed by the time it is closed.
class OutputFile : public std::ostream {
public:
    OutputFile()
        : std::ostream(&buf_)
    {
    }
    ~OutputFile() override { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Opens `path` to be written from its start; false, with errno, if it
    // cannot be.  A regular file is written beside it, and takes its place
    // only once whole: a run that fails leaves the old one as it was.
    bool open(const std::string& path);
    // Flushes and closes it; false if a write failed, now or before.
    bool close();
    // The file written beside takes the place of the one named: false, with errno, if it cannot.
    bool commit();
    // The file written beside is removed, unfinished; the one named stays as it was.
    void discard();
    // Why the first write that failed did: an errno value, or 0.
    int error() const { return buf_.error; }

private:
    struct Buffer : std::filebuf {
        int error = 0;
        template <typename Result> Result kept(Result result, bool failed)
        {
            if (failed && error == 0)
                error = errno != 0 ? errno : EIO;
            return result;
        }
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char_type* s, std::streamsize n) override;
        int sync() override;
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
        // The descriptor, which filebuf opens without O_CLOEXEC.
        int descriptor() { return _M_file.fd(); }
    };
    Buffer buf_;
    std::string beside_; // the file written, where it is not the one named
    std::string named_; // where it goes once whole
};

// std::cout from here on writes stdout through a buffer that keeps the
// error of its first write that failed, as OutputFile does.
void keep_stdout_errors();
// That error: an errno value, or 0.
int stdout_error();

// The files written beside those named are removed: timeline is ending
// without finishing them.
void discard_unfinished();

struct Outputs {
    std::ostream& text() { return text_file ? *text_file : std::cout; }
    std::string text_name = "stdout";
    bool text_at_terminal = false;
    std::optional<OutputFile> text_file; // -o FILE
    std::optional<OutputFile> svg;
    std::optional<OutputFile> json;
    std::optional<OutputFile> otlp; // --otlp FILE
    std::optional<OtlpTarget> otlp_target; // with --otlp: its URL, if it is sent, and its resource
    std::optional<OutputFile> save; // --save TRACE
};

// The outputs that `args` names, opened into `out`; false, having said
// why, if one cannot be, or would overwrite the trace being read, another
// output, or what else goes to stdout.
bool open_outputs(const Args& args, Outputs& out);

// Finishes a drawing written to a file, which then takes the named file's
// place; false, having said why, if it could not be written whole, and the
// named file is left as it was.
bool close_output(OutputFile& file, bool whole, const std::string& name);

} // namespace timeline
