// The Lanczos-3 resampler behind the banner.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "patcher_client/app/lanczos.hpp"

namespace {

using patcher::app::lanczos_resize;

// Source and target sizes in pixels. Width and height are given separately, so a case can scale
// the two axes by different factors.
struct SizeCase {
    const char* name;
    int from_w, from_h, to_w, to_h;
};

class LanczosSizes : public ::testing::TestWithParam<SizeCase> {};

// Weights are normalised per output pixel, so a flat image stays exactly flat: at the
// borders, when shrinking and when growing, colour and alpha alike.
TEST_P(LanczosSizes, ConstantImageStaysConstant) {
    // The fill colour has three different channel values, so swapped channels would show as well
    // as wrong weights.
    const SizeCase& c = GetParam();
    QImage src(c.from_w, c.from_h, QImage::Format_ARGB32);
    src.fill(QColor(200, 37, 90, 255));
    const QImage out = lanczos_resize(src, c.to_w, c.to_h).convertToFormat(QImage::Format_ARGB32);
    // This has to stop the test on a mismatch: the loops run over the size of `out`, so a null
    // image would otherwise pass without one pixel compared.
    ASSERT_EQ(out.size(), QSize(c.to_w, c.to_h));
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            ASSERT_EQ(out.pixel(x, y), qRgba(200, 37, 90, 255)) << x << "," << y;
        }
    }
}

// The cases cover growing, shrinking (by 3.75 across and 4 down in "strong_down"), no change, and
// a 1x1 source where each output pixel can only draw on that one pixel.
INSTANTIATE_TEST_SUITE_P(Cases, LanczosSizes,
                         ::testing::Values(SizeCase{"up", 600, 199, 800, 265},
                                           SizeCase{"down", 900, 300, 800, 266},
                                           SizeCase{"strong_down", 3000, 40, 800, 10},
                                           SizeCase{"tiny_source", 1, 1, 800, 800},
                                           SizeCase{"same", 17, 9, 17, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

// At equal size each output pixel sits exactly on a source pixel, where the Lanczos kernel is 1
// and is 0 at the other whole distances. The result must therefore be exact, and the uneven
// pattern makes a shift or blur visible.
TEST(Lanczos, SameSizeReproducesTheImage) {
    QImage src(23, 11, QImage::Format_ARGB32);
    for (int y = 0; y < src.height(); ++y) {
        for (int x = 0; x < src.width(); ++x) {
            src.setPixel(x, y,
                         qRgba((x * 37 + y * 11) % 256, (x * x + y) % 256, (y * 53) % 256, 255));
        }
    }
    const QImage out = lanczos_resize(src, 23, 11).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(out, src);
}

TEST(Lanczos, UpscaledGradientStaysMonotone) {
    QImage src(100, 4, QImage::Format_ARGB32);
    for (int x = 0; x < 100; ++x) {
        for (int y = 0; y < 4; ++y) {
            // Red climbs from 30 to 228 and green falls from 230 to 32. Staying clear of 0 and 255
            // means that clipping cannot hide an overshoot at the ends.
            src.setPixel(x, y, qRgb(x * 2 + 30, 230 - x * 2, 128));
        }
    }
    const QImage out = lanczos_resize(src, 800, 32).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 1; x < out.width(); ++x) {
            ASSERT_GE(qRed(out.pixel(x, y)), qRed(out.pixel(x - 1, y))) << x << "," << y;
            ASSERT_LE(qGreen(out.pixel(x, y)), qGreen(out.pixel(x - 1, y))) << x << "," << y;
        }
    }
    // The ends keep the source's range and the middle its midpoint.
    EXPECT_NEAR(qRed(out.pixel(0, 0)), 30, 1);
    EXPECT_NEAR(qRed(out.pixel(799, 0)), 228, 1);
    // Column 400 has its centre at (400 + 0.5) / 8 - 0.5 = 49.56 in the source, which gives red 2
    // * 49.56 + 30, about 129.
    EXPECT_NEAR(qRed(out.pixel(400, 0)), 129, 2);
}

TEST(Lanczos, ShrinkingAveragesFineDetailInsteadOfAliasing) {
    // One-pixel stripes reduced by 4: a point sampler would return solid black or white.
    QImage src(800, 8, QImage::Format_ARGB32);
    for (int x = 0; x < 800; ++x) {
        for (int y = 0; y < 8; ++y) {
            src.setPixel(x, y, x % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        }
    }
    const QImage out = lanczos_resize(src, 200, 2).convertToFormat(QImage::Format_ARGB32);
    // Widened for a reduction by 4, a Lanczos-3 kernel reaches 12 source pixels, or 3 output
    // columns. Skipping 5 columns at each end keeps the cut-off kernels at the borders out of the
    // check. Elsewhere the mean of 0 and 255 is 127.5.
    for (int x = 5; x < 195; ++x) {
        EXPECT_NEAR(qRed(out.pixel(x, 1)), 128, 3) << x;
    }
}

TEST(Lanczos, TransparentPixelsDoNotBleedColour) {
    // Red opaque half, fully transparent green half: the blend must stay red.
    QImage src(10, 1, QImage::Format_ARGB32);
    for (int x = 0; x < 10; ++x) {
        src.setPixel(x, 0, x < 5 ? qRgba(255, 0, 0, 255) : qRgba(0, 255, 0, 0));
    }
    const QImage out = lanczos_resize(src, 40, 1).convertToFormat(QImage::Format_ARGB32);
    for (int x = 0; x < 40; ++x) {
        const QRgb p = out.pixel(x, 0);
        // At very low alpha the stored colour is mostly rounding and hardly visible, so only
        // pixels above 8 are checked. For those green must be exactly 0, which needs colours
        // weighted by their alpha.
        if (qAlpha(p) > 8) {
            EXPECT_EQ(qGreen(p), 0) << x;
        }
    }
}

// A null source, a zero width and a negative height each give a null image, which callers can test
// for.
TEST(Lanczos, RefusesEmptyInputOrSize) {
    EXPECT_TRUE(lanczos_resize(QImage(), 10, 10).isNull());
    QImage src(4, 4, QImage::Format_ARGB32);
    src.fill(Qt::white);
    EXPECT_TRUE(lanczos_resize(src, 0, 10).isNull());
    EXPECT_TRUE(lanczos_resize(src, 10, -1).isNull());
}

}  // namespace
