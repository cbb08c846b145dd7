// The window icon: size from the system metric, alpha from the mask, channel order, failure texts,
// and the embedded PNGs.
#include <gtest/gtest.h>

#include "app_context.h"
#include "icon_rules.h"

using namespace brevlo;

TEST(IconRules, DimensionFromSystemMetric) {
    EXPECT_EQ(icon_dimension(0), 32);
    EXPECT_EQ(icon_dimension(-4), 32);
    EXPECT_EQ(icon_dimension(48), 48);
}

TEST(IconRules, AlphaFromMaskOnlyWhenTheImageHasNone) {
    // Three BGRA pixels with no alpha; the mask marks the middle one transparent.
    std::vector<std::uint8_t> pixels = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    const std::vector<std::uint8_t> mask = {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0};
    EXPECT_TRUE(apply_mask_alpha(pixels, mask));
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255}));

    // An image with any alpha keeps it.
    std::vector<std::uint8_t> with_alpha = {1, 2, 3, 0, 4, 5, 6, 9};
    const auto before = with_alpha;
    EXPECT_FALSE(apply_mask_alpha(with_alpha, mask));
    EXPECT_EQ(with_alpha, before);

    // A shorter mask covers only the pixels both hold.
    std::vector<std::uint8_t> two = {1, 1, 1, 0, 2, 2, 2, 0};
    EXPECT_TRUE(apply_mask_alpha(two, std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(two, (std::vector<std::uint8_t>{1, 1, 1, 255, 2, 2, 2, 0}));
}

TEST(IconRules, ChannelOrderAndTexts) {
    std::vector<std::uint8_t> pixels = {10, 20, 30, 40, 50, 60, 70, 80};
    bgra_to_rgba(pixels);
    EXPECT_EQ(pixels, (std::vector<std::uint8_t>{30, 20, 10, 40, 70, 60, 50, 80}));
    EXPECT_EQ(scan_lines_failure(3, 32), "GetDIBits copied 3 of 32 scan lines");
    EXPECT_STREQ(kMonochromeIcon, "monochrome icons are not supported");
}

TEST(WindowIcon, EmbeddedPngsAndDamage) {
    const auto pngs = embedded_icon_pngs();
    std::vector<std::uint32_t> sizes;
    for (const auto& p : pngs) sizes.push_back(p.size);
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 256}));
    const auto loaded = load_window_icon(pngs);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), pngs.size());

    // Any damaged image means no icon at all (the program starts without it).
    const std::vector<std::uint8_t> good(pngs[0].png.begin(), pngs[0].png.end());
    auto flip = [&](std::size_t at) {
        auto bad = good;
        bad[at] ^= 0x01;
        return bad;
    };
    const std::vector<std::vector<std::uint8_t>> damaged = {
        flip(0),                                       // signature
        flip(17),                                      // header bytes no longer match their CRC
        std::vector<std::uint8_t>(good.begin(), good.begin() + 20),  // cut short
        {},
    };
    for (const auto& bad : damaged) {
        EXPECT_FALSE(png_size(bad));
        std::vector<IconPng> set(pngs.begin(), pngs.end());
        set[0].png = bad;
        EXPECT_FALSE(load_window_icon(set));
    }
    // A PNG whose size is not the one it stands for is no icon either.
    std::vector<IconPng> mislabelled(pngs.begin(), pngs.end());
    mislabelled[1].size = 20;
    EXPECT_FALSE(load_window_icon(mislabelled));
    EXPECT_FALSE(load_window_icon({}));
}
