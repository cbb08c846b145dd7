// Fail-fast exit for errors the program cannot continue from: one report line, then abort().
#pragma once

#include <string_view>

namespace brevlo {

// Where a fatal error was raised: the caller's file and line, filled in by default arguments
// (SourceLocation where = SourceLocation::current()), as std::source_location would, on every compiler
// we build with.
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
        return SourceLocation(file, line);
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
    const char* file_;
    unsigned line_;
};

// Writes "fatal error in thread '{name}' at {file}:{line}: {message}" to stderr, resets SIGABRT to its
// default action and aborts: no unwinding, no atexit handlers, no destructors.
[[noreturn]] void fatal(std::string_view message, SourceLocation where = SourceLocation::current());

// The calling thread's name as the report shows it ("<unnamed>" when it has none).
std::string_view fatal_thread_name(char* buffer, unsigned size);

}  // namespace brevlo
