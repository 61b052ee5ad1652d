// Qt Widgets and Qt Test on the offscreen platform, and the ICO image plugin.
#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

// Shows a small window, clicks its button through Qt Test and checks the grabbed picture's size
// and the click count. It then decodes an icon if the environment names one.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::printf("Qt %s on %s\n", qVersion(), qPrintable(QGuiApplication::platformName()));
    QWidget window;
    // The layout hands both widgets to the window as children, so the window deletes them.
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("Patch notes \u00e9t\u00e9"));
    auto* button = new QPushButton(QStringLiteral("Play"));
    layout->addWidget(label);
    layout->addWidget(button);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.resize(320, 200);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    QTest::mouseClick(button, Qt::LeftButton);
    const QImage shot = window.grab().toImage();
    std::printf("window %dx%d, clicks %d\n", shot.width(), shot.height(), clicks);
    // The grab is measured in device pixels, so 320 by 200 holds only at a scale factor of 1.
    if (shot.width() != 320 || shot.height() != 200 || clicks != 1) return 2;
    // Without ICO_FILE the icon step is skipped and the run still returns 0.
    const char* ico = std::getenv("ICO_FILE");
    if (ico != nullptr) {
        QImageReader reader(QString::fromLocal8Bit(ico));
        const QImage icon = reader.read();
        std::printf("icon %dx%d (%s)\n", icon.width(), icon.height(),
                    qPrintable(reader.errorString()));
        if (icon.isNull()) return 3;
    }
    return 0;
}
