// The status line kept on a terminal below the log.
//
// Thread-safety: any thread may call any of these; they take the logger's
// lock, so a status line and a log line are never written into each other.
#pragma once

#include <string_view>

namespace azd {

// A status line kept on a terminal below the log (terminal_progress.h draws
// it). While one is shown on the terminal the log is written to, every log
// line first erases it, so the lines themselves are never changed; the next
// draw puts it back. DrawLogStatusLine replaces the shown line with text
// (no line feed); EraseLogStatusLine takes it away; EndLogStatusLine erases
// it for good, for a process about to end.
void DrawLogStatusLine(int fd, std::string_view text);
void EraseLogStatusLine();
void EndLogStatusLine();

}  // namespace azd
