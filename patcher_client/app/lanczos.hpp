// Lanczos-3 image resampling, used to fit the banner to the window's width.
#pragma once

#include <QImage>

namespace patcher::app {

// Resamples image to width x height with a separable Lanczos-3 filter (the kernel is widened
// by the reduction factor when shrinking, so downscaling does not alias). Works on
// premultiplied alpha so transparent pixels do not bleed their colour into opaque ones.
// Returns ARGB32_Premultiplied; a null image for a null source or a non-positive size.
QImage lanczos_resize(const QImage& image, int width, int height);

}  // namespace patcher::app
