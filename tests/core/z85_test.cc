// Z85 text of the per-start bridge key.
#include <gtest/gtest.h>

#include <random>

#include "z85.h"

using namespace brevlo;

TEST(Z85, KnownVectorAndRoundTrip) {
    const std::vector<std::uint8_t> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    EXPECT_EQ(z85_decode("HelloWorld"), hello);

    // The bridge key: 16 bytes give 20 characters; extremes of the range survive the trip.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::uint8_t> key(16);
        for (auto& b : key) b = std::uint8_t(rng());
        if (round == 0) std::fill(key.begin(), key.end(), 0x00);
        if (round == 1) std::fill(key.begin(), key.end(), 0xFF);
        const auto text = z85_encode(key);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 20u);
        EXPECT_EQ(z85_decode(*text), key);
    }
    EXPECT_EQ(z85_encode(std::vector<std::uint8_t>{}), "");
}

TEST(Z85, RefusesBadInput) {
    EXPECT_FALSE(z85_encode(std::vector<std::uint8_t>{1, 2, 3}));
    for (const char* bad : {"Hell", "Hello World", "Hello\"orld", "Hello~orld", "%nSc1"})
        EXPECT_FALSE(z85_decode(bad)) << bad;  // length, alphabet, and a group above 2^32 - 1
    EXPECT_TRUE(z85_decode("%nSc0"));          // exactly 0xFFFFFFFF
}
