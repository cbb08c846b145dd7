// Fail-fast: one report line, SIGABRT even with a handler installed, no atexit handlers, no unwinding;
// the context thread's creation failure under a low address-space limit.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app_context.h"
#include "fatal.h"

using namespace brevlo;

namespace {

void noisy_atexit() { std::fputs("atexit ran\n", stderr); }
void noisy_handler(int) {
    std::fputs("handler ran\n", stderr);
    std::_Exit(3);
}
struct NoisyDestructor {
    ~NoisyDestructor() { std::fputs("destructor ran\n", stderr); }
};

// Everything a normal exit or a caught signal would print, so the expectations below can demand silence.
void arm_noise() {
    const rlimit no_core{0, 0};  // the aborts below are expected: leave no core files behind
    setrlimit(RLIMIT_CORE, &no_core);
    std::atexit(noisy_atexit);
    std::signal(SIGABRT, noisy_handler);
    pthread_setname_np(pthread_self(), "fatal-main");
}

// The address space the process uses now, plus a little: too little for an 8 MiB stack.
void limit_address_space() {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * 4096ul + (2ul << 20);
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_AS, &rl);
}

}  // namespace

TEST(FatalDeathTest, ReportLineThenAbortWithoutCleanUp) {
    const int line = __LINE__ + 1;
    const auto fail = [] { fatal("boom: the context does not parse"); };
    EXPECT_EXIT(
        {
            arm_noise();
            NoisyDestructor guard;
            fail();
        },
        testing::KilledBySignal(SIGABRT),
        "^fatal error in thread 'fatal-main' at [^\n]*fatal_test\\.cc:" + std::to_string(line) +
            ": boom: the context does not parse\n$");
}

TEST(FatalDeathTest, StartUpFailureTexts) {
    EXPECT_EXIT({ arm_noise(); fail_running("could not connect to display"); }, testing::KilledBySignal(SIGABRT),
                "^fatal error in thread 'fatal-main' at [^\n]*: error while running Brevlo: could not connect to "
                "display\n$");
    EXPECT_EXIT({ arm_noise(); fail_setup("web engine sandbox needs QTWEBENGINE_DISABLE_SANDBOX=1"); },
                testing::KilledBySignal(SIGABRT),
                "^fatal error in thread 'fatal-main' at [^\n]*: Failed to setup app: web engine sandbox needs "
                "QTWEBENGINE_DISABLE_SANDBOX=1\n$");
}

TEST(FatalDeathTest, ErrorOnTheContextThreadNamesThatThread) {
    EXPECT_EXIT(
        {
            arm_noise();
            run_on_thread(kContextThreadName, kContextStackBytes, [] { throw std::runtime_error("bad window"); });
            std::fputs("main thread resumed\n", stderr);
        },
        testing::KilledBySignal(SIGABRT), "^fatal error in thread 'app-context' at [^\n]*: bad window\n$");
}

TEST(FatalDeathTest, NoEightMebibyteStackUnderALowAddressSpaceLimit) {
    EXPECT_EXIT(
        {
            arm_noise();
            limit_address_space();
            run_on_thread(kContextThreadName, kContextStackBytes, [] { std::fputs("job ran\n", stderr); });
        },
        testing::KilledBySignal(SIGABRT),
        "^fatal error in thread 'fatal-main' at [^\n]*fatal_test\\.cc:[0-9]+: unable to create thread with 8MiB "
        "stack: Resource temporarily unavailable\n$");
}
