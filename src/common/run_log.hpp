// The run log: one process-wide logger writing "YYYY/MM/DD hh:mm:ss message" lines in local time.
// Whole lines from any thread; standard error at first, redirectable to an open file and back.
#pragma once

#include <cstdio>
#include <string_view>

namespace zelkora::runlog {

// Writes one line; a line feed is added only when the message does not already end in one.
void print(std::string_view message);

// Writes the line, then ends the process at once with exit status 1. No destructor or end action
// runs; buffered standard output is flushed first so nothing already printed is lost.
[[noreturn]] void fatal(std::string_view message);

// Points the run log at `file` (not owned; the caller keeps it open while it is the sink).
// nullptr points it back at standard error. A line that cannot be written to `file` is written to
// standard error instead, so it is not lost, and the failure is kept for fileWriteError(). Give it
// an unbuffered stream, so that the part of a failed line that the stream would otherwise keep
// never reaches the file later. When a failed write leaves part of a line in the file, the next
// line that reaches it ends that part first, so no line runs on from a broken one.
void redirect(std::FILE* file);

// The error number of the first line that could not be written to the run log's file since the
// last redirect; 0 when there was none (or when the run log writes to standard error).
int fileWriteError();

// Points the run log at `file` for the lifetime of the guard, then back at standard error.
class Redirect {
  public:
    explicit Redirect(std::FILE* file) { redirect(file); }
    ~Redirect() { redirect(nullptr); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;
};

}  // namespace zelkora::runlog
