#pragma once

#include <chrono>
#include <string_view>

namespace connserver {

// Writes all of `data` to `fd`, retrying short and interrupted writes and
// waiting for room where `fd` is non-blocking, and returns the errno of the
// write that failed, or 0. A write to a pipe with
// no reader raises SIGPIPE as usual; when SIGPIPE is ignored it fails with
// EPIPE instead.
int WriteAll(int fd, std::string_view data) noexcept;

// The same, but gives up at `deadline` with ETIMEDOUT, waiting for room
// with poll before each write. That bounds it only where poll tells the
// truth and nobody else writes: another writer can take the room between
// poll and write, and poll calls a regular file ready even on a file
// system whose writes block. So it is only the logger's fallback for when
// no thread can be started for a bounded line (Logger::LogWithin). A write
// that was cut short leaves the rest unwritten when the deadline comes;
// that cannot happen to a line of up to PIPE_BUF bytes on a pipe, where a
// write is all or nothing.
int WriteAllBefore(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) noexcept;

// Waits with poll until `fd` has room for a write: 0 then, ETIMEDOUT once
// `deadline` has passed, or the errno of a poll that failed. Interrupted
// polls are resumed. Room that poll saw may be taken by another writer
// before this caller writes.
int AwaitRoom(int fd, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace connserver
