// Fail-fast exit for errors the program cannot continue from: one report line, then abort().
#pragma once

#include <source_location>
#include <string_view>

namespace brevlo {

// Writes "fatal error in thread '{name}' at {file}:{line}: {message}" to stderr, resets SIGABRT to its
// default action and aborts: no unwinding, no atexit handlers, no destructors.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The calling thread's name as the report shows it ("<unnamed>" when it has none).
std::string_view fatal_thread_name(char* buffer, unsigned size);

}  // namespace brevlo
