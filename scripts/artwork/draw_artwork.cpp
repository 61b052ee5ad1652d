// Draws the program's artwork: the window banner (Banner.png) and the window icon
// (axe_checkmark.ico, several sizes). Run by scripts/make-artwork; everything is drawn here
// from shapes and gradients, nothing is read from elsewhere.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// A ridge line across the banner: smooth noise from a few sines.
QPainterPath ridge(int width, int height, double base, double amplitude, double seed,
                   double roughness) {
    QPainterPath path;
    path.moveTo(0, height);
    for (int x = 0; x <= width; x += 4) {
        const double t = x / static_cast<double>(width);
        const double y = base - amplitude * (0.55 * std::sin(t * 5.1 + seed) +
                                             0.30 * std::sin(t * 11.7 + seed * 2.3) +
                                             roughness * std::sin(t * 31.0 + seed * 5.7) +
                                             roughness * 0.5 * std::sin(t * 67.0 + seed));
        path.lineTo(x, y);
    }
    path.lineTo(width, height);
    path.closeSubpath();
    return path;
}

// A castle on a crag: towers with pointed roofs, walls with battlements, lit windows.
void draw_castle(QPainter& p, double cx, double ground) {
    const QColor stone(18, 20, 38);
    QPainterPath castle;
    auto tower = [&](double x, double w, double h, double roof) {
        castle.addRect(x - w / 2, ground - h, w, h);
        QPainterPath r;
        r.moveTo(x - w / 2 - 3, ground - h);
        r.lineTo(x, ground - h - roof);
        r.lineTo(x + w / 2 + 3, ground - h);
        r.closeSubpath();
        castle.addPath(r);
    };
    auto wall = [&](double x0, double x1, double h) {
        castle.addRect(x0, ground - h, x1 - x0, h);
        for (double x = x0; x + 4 <= x1; x += 8) {
            castle.addRect(x, ground - h - 5, 4, 5);
        }
    };
    wall(cx - 70, cx + 70, 34);
    tower(cx - 72, 18, 58, 22);
    tower(cx + 72, 18, 52, 20);
    tower(cx - 26, 22, 78, 30);
    tower(cx + 20, 26, 96, 38);
    tower(cx + 42, 12, 64, 18);
    castle.setFillRule(Qt::WindingFill);
    p.fillPath(castle.simplified(), stone);
    // Banners on the highest roofs.
    p.setPen(QPen(stone, 1.5));
    for (const auto& [x, top] :
         {std::pair{cx + 20, ground - 96 - 38}, std::pair{cx - 26, ground - 78 - 30}}) {
        p.drawLine(QPointF(x, top), QPointF(x, top - 12));
        QPainterPath flag;
        flag.moveTo(x, top - 12);
        flag.lineTo(x + 11, top - 9);
        flag.lineTo(x, top - 6);
        p.fillPath(flag, QColor(196, 58, 48));
    }
    // Warm windows.
    const QColor lit(255, 196, 92);
    for (const QRectF& w :
         {QRectF(cx + 16, ground - 80, 4, 7), QRectF(cx + 16, ground - 60, 4, 7),
          QRectF(cx - 29, ground - 62, 4, 6), QRectF(cx - 74, ground - 44, 3, 5),
          QRectF(cx + 70, ground - 40, 3, 5), QRectF(cx + 41, ground - 50, 3, 5),
          QRectF(cx - 10, ground - 22, 3, 5), QRectF(cx + 50, ground - 20, 3, 5)}) {
        QRadialGradient glow(w.center(), 9);
        glow.setColorAt(0, QColor(255, 180, 80, 110));
        glow.setColorAt(1, QColor(255, 180, 80, 0));
        p.fillRect(w.adjusted(-9, -9, 9, 9), glow);
        p.fillRect(w, lit);
    }
    // Gate.
    QPainterPath gate;
    gate.moveTo(cx - 7, ground);
    gate.lineTo(cx - 7, ground - 12);
    gate.arcTo(cx - 7, ground - 19, 14, 14, 180, -180);
    gate.lineTo(cx + 7, ground);
    gate.closeSubpath();
    p.fillPath(gate, QColor(255, 170, 70, 200));
}

QImage draw_banner() {
    const int W = 800;
    const int H = 200;
    QImage image(W, H, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Sky: deep night at the top, violet, then an ember glow at the horizon.
    QLinearGradient sky(0, 0, 0, H);
    sky.setColorAt(0.0, QColor(8, 12, 30));
    sky.setColorAt(0.45, QColor(36, 30, 78));
    sky.setColorAt(0.75, QColor(120, 58, 92));
    sky.setColorAt(1.0, QColor(232, 128, 70));
    p.fillRect(image.rect(), sky);

    // Stars, fewer towards the glow.
    QRandomGenerator rng(1207);
    for (int i = 0; i < 140; ++i) {
        const double x = rng.bounded(W);
        const double y = std::pow(rng.generateDouble(), 1.8) * H * 0.6;
        const double r = 0.4 + rng.generateDouble() * 0.9;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 250, 235, 90 + rng.bounded(150)));
        p.drawEllipse(QPointF(x, y), r, r);
    }

    // Crescent moon with a soft halo.
    const QPointF moon(118, 46);
    QRadialGradient halo(moon, 60);
    halo.setColorAt(0, QColor(255, 236, 190, 80));
    halo.setColorAt(1, QColor(255, 236, 190, 0));
    p.fillRect(QRectF(moon.x() - 60, moon.y() - 60, 120, 120), halo);
    QPainterPath disc;
    disc.addEllipse(moon, 20, 20);
    QPainterPath bite;
    bite.addEllipse(moon + QPointF(9, -6), 18, 18);
    p.fillPath(disc.subtracted(bite), QColor(255, 238, 200));

    // Far, middle and near ranges, darker as they come closer, with mist between.
    p.fillPath(ridge(W, H, 140, 40, 0.7, 0.12), QColor(74, 52, 98));
    QLinearGradient mist(0, 120, 0, 175);
    mist.setColorAt(0, QColor(240, 150, 110, 0));
    mist.setColorAt(1, QColor(240, 150, 110, 70));
    p.fillRect(QRectF(0, 120, W, 55), mist);
    p.fillPath(ridge(W, H, 165, 28, 2.9, 0.18), QColor(44, 34, 70));

    // The castle's crag, right of centre, then the castle on it.
    QPainterPath crag;
    crag.moveTo(500, H);
    crag.cubicTo(540, 170, 560, 150, 596, 146);
    crag.lineTo(716, 146);
    crag.cubicTo(742, 150, 760, 176, 790, H);
    crag.closeSubpath();
    p.fillPath(crag, QColor(24, 24, 46));
    draw_castle(p, 656, 148);
    p.fillPath(ridge(W, H, 190, 12, 5.1, 0.25), QColor(14, 14, 30));

    // Title: engraved gold on the dark sky.
    QFont title(u"DejaVu Serif"_s);
    title.setPixelSize(50);
    title.setBold(true);
    title.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    QPainterPath text;
    text.addText(QPointF(34, 116), title, u"Patcher Client"_s);
    p.fillPath(text.translated(2, 3), QColor(0, 0, 0, 140));
    QLinearGradient gold(0, 78, 0, 118);
    gold.setColorAt(0.0, QColor(255, 240, 180));
    gold.setColorAt(0.5, QColor(236, 182, 72));
    gold.setColorAt(1.0, QColor(160, 100, 30));
    p.setPen(QPen(QColor(58, 34, 12), 1.6));
    p.setBrush(gold);
    p.drawPath(text);

    QFont sub(u"DejaVu Serif"_s);
    sub.setPixelSize(15);
    sub.setItalic(true);
    sub.setLetterSpacing(QFont::AbsoluteSpacing, 2.5);
    p.setPen(QColor(246, 220, 190, 230));
    p.setFont(sub);
    p.drawText(QPointF(38, 142), u"Keep your realm in Ostrel ready for adventure"_s);
    // A thin rule under the subtitle, fading out.
    QLinearGradient rule(38, 0, 430, 0);
    rule.setColorAt(0, QColor(236, 182, 72, 220));
    rule.setColorAt(1, QColor(236, 182, 72, 0));
    p.fillRect(QRectF(38, 150, 392, 1.5), rule);
    p.end();
    return image;
}

// The icon: a battle axe with a green check mark over its blade.
QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    // Round shield behind, so the icon reads at 16 pixels.
    QRadialGradient shield(QPointF(110, 100), 150);
    shield.setColorAt(0, QColor(52, 64, 110));
    shield.setColorAt(1, QColor(14, 20, 44));
    p.setPen(QPen(QColor(214, 168, 74), 10));
    p.setBrush(shield);
    p.drawEllipse(QPointF(128, 128), 118, 118);

    // Handle, from lower left to upper right.
    p.save();
    p.translate(120, 138);
    p.rotate(-40);
    p.scale(0.8, 0.8);
    QLinearGradient wood(-9, 0, 9, 0);
    wood.setColorAt(0, QColor(92, 52, 24));
    wood.setColorAt(0.5, QColor(168, 108, 56));
    wood.setColorAt(1, QColor(86, 46, 20));
    p.setPen(QPen(QColor(40, 22, 10), 3));
    p.setBrush(wood);
    p.drawRoundedRect(QRectF(-10, -104, 20, 208), 8, 8);
    // Leather grip bands.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 30, 16));
    for (int i = 0; i < 4; ++i) {
        p.drawRect(QRectF(-11, 44 + i * 14, 22, 7));
    }
    // Blade: a crescent on one side of the head, a spike on the other.
    QPainterPath blade;
    blade.moveTo(6, -88);
    blade.cubicTo(40, -96, 78, -104, 84, -112);
    blade.cubicTo(104, -78, 104, -22, 84, 8);
    blade.cubicTo(76, 0, 40, -8, 6, -20);
    blade.closeSubpath();
    QPainterPath spike;
    spike.moveTo(-6, -80);
    spike.lineTo(-46, -58);
    spike.lineTo(-6, -36);
    spike.closeSubpath();
    QLinearGradient steel(0, -110, 100, 10);
    steel.setColorAt(0, QColor(236, 242, 250));
    steel.setColorAt(0.5, QColor(160, 172, 190));
    steel.setColorAt(1, QColor(96, 106, 124));
    p.setPen(QPen(QColor(30, 34, 46), 4));
    p.setBrush(steel);
    p.drawPath(blade);
    p.drawPath(spike);
    // Edge highlight.
    p.setPen(QPen(QColor(255, 255, 255, 180), 3));
    p.setBrush(Qt::NoBrush);
    QPainterPath edge;
    edge.moveTo(86, -104);
    edge.cubicTo(102, -74, 102, -24, 86, 0);
    p.drawPath(edge);
    p.restore();

    // Check mark over the lower right, with a dark outline so it stands off the blade.
    QPainterPath check;
    check.moveTo(112, 170);
    check.lineTo(146, 204);
    check.lineTo(222, 112);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(10, 30, 14), 40, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
    p.setPen(QPen(QColor(72, 200, 96), 26, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check);
    p.setPen(QPen(QColor(170, 250, 170, 160), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(check.translated(-2, -5));
    p.end();
    return image;
}

void append_le16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void append_le32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// One icon image as a 32-bit DIB (BITMAPINFOHEADER, bottom-up BGRA rows, empty AND mask).
QByteArray dib(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int n = image.width();
    const int mask_row = ((n + 31) / 32) * 4;
    QByteArray out;
    append_le32(out, 40);
    append_le32(out, static_cast<quint32>(n));
    append_le32(out, static_cast<quint32>(2 * n));  // colour rows plus mask rows
    append_le16(out, 1);
    append_le16(out, 32);
    append_le32(out, 0);
    append_le32(out, static_cast<quint32>(n * n * 4 + mask_row * n));
    for (int i = 0; i < 4; ++i) append_le32(out, 0);
    for (int y = n - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < n; ++x) {
            out.append(static_cast<char>(qBlue(row[x])));
            out.append(static_cast<char>(qGreen(row[x])));
            out.append(static_cast<char>(qRed(row[x])));
            out.append(static_cast<char>(qAlpha(row[x])));
        }
    }
    out.append(QByteArray(mask_row * n, '\0'));
    return out;
}

QByteArray png(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
    return out;
}

// An ICO container: small sizes as DIBs, 256 as PNG (as icon files usually carry them).
QByteArray ico(const std::vector<int>& sizes) {
    std::vector<QByteArray> images;
    for (int size : sizes) {
        const QImage image = draw_icon(size);
        images.push_back(size >= 256 ? png(image) : dib(image));
    }
    QByteArray out;
    append_le16(out, 0);
    append_le16(out, 1);
    append_le16(out, static_cast<quint16>(sizes.size()));
    quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int size = sizes[i];
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append(static_cast<char>(size >= 256 ? 0 : size));
        out.append('\0');
        out.append('\0');
        append_le16(out, 1);
        append_le16(out, 32);
        append_le32(out, static_cast<quint32>(images[i].size()));
        append_le32(out, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images) out.append(image);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_artwork <resources folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!draw_banner().save(folder + u"/Banner.png"_s, "PNG")) {
        std::fprintf(stderr, "cannot write Banner.png\n");
        return 1;
    }
    QFile icon(folder + u"/axe_checkmark.ico"_s);
    if (!icon.open(QIODevice::WriteOnly) || icon.write(ico({16, 24, 32, 48, 64, 128, 256})) < 0) {
        std::fprintf(stderr, "cannot write axe_checkmark.ico\n");
        return 1;
    }
    // Also a large preview of the icon for looking at it.
    if (argc > 2) draw_icon(256).save(folder + u"/icon-preview.png"_s);
    return 0;
}
