#include "patcher_client/app/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace patcher::app {

namespace {

constexpr double LOBES = 3.0;

double lanczos3(double x) {
    x = std::abs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= LOBES) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return LOBES * std::sin(px) * std::sin(px / LOBES) / (px * px);
}

// For every destination index along one axis: the first source index and the weights of the
// source samples from there on, normalised to sum 1 (so flat areas stay exactly flat, also at
// the borders where the kernel is cut off).
struct Taps {
    int stride = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weights;  // stride per destination index
};

Taps make_taps(int src_size, int dst_size) {
    const double scale = static_cast<double>(dst_size) / src_size;
    const double widen = std::max(1.0, 1.0 / scale);
    const double support = LOBES * widen;
    Taps taps;
    taps.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
    taps.first.resize(dst_size);
    taps.count.resize(dst_size);
    taps.weights.assign(static_cast<std::size_t>(dst_size) * taps.stride, 0.0f);
    std::vector<double> w(taps.stride);
    for (int i = 0; i < dst_size; ++i) {
        // Pixel centres sit at half-integers on both axes.
        const double centre = (i + 0.5) / scale;
        const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
        const int last = std::min(src_size - 1, static_cast<int>(std::ceil(centre + support)));
        int n = 0;
        double sum = 0.0;
        for (int j = first; j <= last && n < taps.stride; ++j, ++n) {
            w[n] = lanczos3((j + 0.5 - centre) / widen);
            sum += w[n];
        }
        if (std::abs(sum) < 1e-12) {  // cannot happen for Lanczos-3, but never divide by 0
            w[0] = 1.0;
            n = 1;
            sum = 1.0;
        }
        taps.first[i] = first;
        taps.count[i] = n;
        for (int k = 0; k < n; ++k) {
            taps.weights[static_cast<std::size_t>(i) * taps.stride + k] =
                static_cast<float>(w[k] / sum);
        }
    }
    return taps;
}

std::uint8_t to_byte(float v, float limit) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, limit)));
}

}  // namespace

QImage lanczos_resize(const QImage& image, int width, int height) {
    if (image.isNull() || width <= 0 || height <= 0) {
        return {};
    }
    const QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int sw = src.width();
    const int sh = src.height();

    // Horizontal pass: sh rows of width samples, four float channels (B, G, R, A in memory
    // order of a native ARGB32 pixel, which is all we need since both ends use the same).
    const Taps htaps = make_taps(sw, width);
    std::vector<float> mid(static_cast<std::size_t>(sh) * width * 4);
    for (int y = 0; y < sh; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(y));
        float* out = &mid[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x) {
            const float* w = &htaps.weights[static_cast<std::size_t>(x) * htaps.stride];
            float a = 0, r = 0, g = 0, b = 0;
            for (int k = 0; k < htaps.count[x]; ++k) {
                const QRgb p = row[htaps.first[x] + k];
                a += w[k] * qAlpha(p);
                r += w[k] * qRed(p);
                g += w[k] * qGreen(p);
                b += w[k] * qBlue(p);
            }
            out[x * 4 + 0] = a;
            out[x * 4 + 1] = r;
            out[x * 4 + 2] = g;
            out[x * 4 + 3] = b;
        }
    }

    // Vertical pass into the result.
    const Taps vtaps = make_taps(sh, height);
    QImage dst(width, height, QImage::Format_ARGB32_Premultiplied);
    if (dst.isNull()) {
        return {};
    }
    std::vector<float> acc(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = &vtaps.weights[static_cast<std::size_t>(y) * vtaps.stride];
        for (int k = 0; k < vtaps.count[y]; ++k) {
            const float* in = &mid[static_cast<std::size_t>(vtaps.first[y] + k) * width * 4];
            for (int i = 0; i < width * 4; ++i) {
                acc[i] += w[k] * in[i];
            }
        }
        auto* row = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const std::uint8_t a = to_byte(acc[x * 4 + 0], 255.0f);
            // Premultiplied colour can never exceed its alpha; ringing could push it over.
            row[x] = qRgba(to_byte(acc[x * 4 + 1], a), to_byte(acc[x * 4 + 2], a),
                           to_byte(acc[x * 4 + 3], a), a);
        }
    }
    return dst;
}

}  // namespace patcher::app
