// The report program's work: read a folder of price log files, write report.html and report.csv.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/config.hpp"
#include "report/history.hpp"

namespace zelkora::report {

inline constexpr const char* kHtmlName = "report.html";
inline constexpr const char* kCsvName = "report.csv";

// Reads every price log file of `dir`, oldest first (by the date, time and pass in the names),
// into a history. Each file passed over (not a price log, empty, without a price line,
// unreadable) and each file read only in part gets one line on `warnings`. An error when the
// folder itself cannot be read.
Result<History> readFolder(const std::string& dir, std::ostream& warnings);

// Writes `content` to `path` through a temporary file beside it, so that a reader never sees a
// half-written file and a failed write leaves the old one as it was.
MaybeError replaceFile(const std::string& path, std::string_view content);

// The local time now, as the name of a price log file written now would give it.
LogName localNow();

// The three lines of the summary, without line feeds; then a line for the items whose price the
// newest price log could not read, a warning when the newest price log is more than two days
// older than `now`, and one when the newest run found no item after earlier ones had some, each
// only when it holds.
std::vector<std::string> summaryLines(const History& history, const config::Pricing& pricing,
                                      const std::string& dir, const LogName& now);

// `dir` joined with a file name.
std::string pathIn(const std::string& dir, const std::string& name);

// Reads `dir` and writes both files, made at the local time `now`; prints their paths and the
// summary on `out`, passed-over files and errors on `err`. The exit status: 0 when both files
// were written, 2 when the folder cannot be read, 1 when a file cannot be written.
int makeReport(const std::string& dir, const config::Pricing& pricing, const LogName& now,
               std::ostream& out, std::ostream& err);

}  // namespace zelkora::report
