// Fail-fast exit: report on stderr, then SIGABRT with its default action.
#include "fatal.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brevlo {

std::string_view fatal_thread_name(char* buffer, unsigned size) {
    if (size == 0) return {};
    // Cleared first so a failed or empty lookup is recognised and replaced by "<unnamed>", which
    // snprintf cuts to size - 1 characters.
    buffer[0] = '\0';
    if (pthread_getname_np(pthread_self(), buffer, size) != 0 || buffer[0] == '\0')
        std::snprintf(buffer, size, "<unnamed>");
    return {buffer, std::strlen(buffer)};
}

void fatal(std::string_view message, SourceLocation where) {
    char name[64];
    const auto thread = fatal_thread_name(name, sizeof name);
    std::fprintf(stderr, "fatal error in thread '%.*s' at %s:%u: %.*s\n", static_cast<int>(thread.size()),
                 thread.data(), where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<int>(message.size()), message.data());
    // abort is not guaranteed to flush stdio buffers, and resetting SIGABRT keeps an installed
    // handler from running instead of the default termination.
    std::fflush(stderr);
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace brevlo
