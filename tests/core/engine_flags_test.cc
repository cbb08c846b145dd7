// The engine switches the program adds to what the environment asks for.
#include <gtest/gtest.h>

#include "engine_flags.h"

using brevlo::with_engine_feature;

TEST(EngineFlags, AddsTheFeatureAndKeepsEverythingElse) {
    struct Case {
        const char* flags;
        const char* want;
    };
    const Case cases[] = {
        {"", "--enable-features=F"},
        {"--use-fake-device-for-media-stream", "--use-fake-device-for-media-stream --enable-features=F"},
        {"--a ", "--a --enable-features=F"},
        {"--enable-features=X", "--enable-features=X,F"},
        {"--enable-features= --b", "--enable-features=F --b"},
        {"--a --enable-features=X,Y --b", "--a --enable-features=X,Y,F --b"},
        // The engine keeps only the last of repeated switches.
        {"--enable-features=X --enable-features=Y", "--enable-features=X --enable-features=Y,F"},
        // Already there, also with a trial or parameters.
        {"--enable-features=X,F", "--enable-features=X,F"},
        {"--enable-features=F<Trial", "--enable-features=F<Trial"},
        {"--enable-features=F:k/v", "--enable-features=F:k/v"},
        // Turned off on purpose.
        {"--disable-features=Y,F", "--disable-features=Y,F"},
        {"--enable-features=X --disable-features=F", "--enable-features=X --disable-features=F"},
        // A longer name that starts with the feature's is another feature.
        {"--enable-features=FF", "--enable-features=FF,F"},
        {"--disable-features=FF", "--disable-features=FF --enable-features=F"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_engine_feature(c.flags, "F"), c.want) << "flags: " << c.flags;
}
