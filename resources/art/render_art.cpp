// Renders the client's pictures from their SVG sources at build time.
//   render-art SOURCE.svg OUT.png WIDTH HEIGHT [TOKEN=VALUE ...]
//     each @TOKEN@ in the source is replaced by VALUE before rendering
//   render-art --spinner OUT_PREFIX FRAMES SIZE COLOUR
//     writes OUT_PREFIX-NN.png, the frames of the busy indicator
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtMath>
#include <cstdio>

namespace {

int Fail(const QString& text) {
  std::fprintf(stderr, "render-art: %s\n", qPrintable(text));
  return 1;
}

int RenderSvg(int argc, char** argv) {
  QFile source(QString::fromLocal8Bit(argv[1]));
  if (!source.open(QIODevice::ReadOnly)) return Fail("cannot read " + source.fileName());
  QByteArray svg = source.readAll();
  for (int i = 5; i < argc; ++i) {
    const QByteArray pair(argv[i]);
    const int eq = pair.indexOf('=');
    if (eq <= 0) return Fail("bad substitution " + QString::fromLocal8Bit(pair));
    svg.replace("@" + pair.left(eq) + "@", pair.mid(eq + 1));
  }
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return Fail("invalid SVG " + source.fileName());
  QImage image(atoi(argv[3]), atoi(argv[4]), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform |
                         QPainter::TextAntialiasing);
  renderer.render(&painter);
  painter.end();
  if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG"))
    return Fail(QString("cannot write ") + argv[2]);
  return 0;
}

// Eight dots on a ring; the lit dot moves one place per frame and leaves a fading trail.
int RenderSpinner(char** argv) {
  const QString prefix = QString::fromLocal8Bit(argv[2]);
  const int frames = atoi(argv[3]);
  const int size = atoi(argv[4]);
  const QColor colour(QString::fromLatin1(argv[5]));
  const int dots = 8;
  for (int f = 0; f < frames; ++f) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double centre = size / 2.0;
    const double ring = size * 0.34;
    const double radius = size * 0.12;
    for (int d = 0; d < dots; ++d) {
      const int age = (f * dots / frames - d + dots) % dots;
      QColor c = colour;
      c.setAlphaF(age == 0 ? 1.0 : age < 4 ? 1.0 - age * 0.2 : 0.25);
      painter.setBrush(c);
      const double angle = 2 * M_PI * d / dots - M_PI / 2;
      painter.drawEllipse(QPointF(centre + ring * std::cos(angle), centre + ring * std::sin(angle)),
                          radius, radius);
    }
    painter.end();
    const QString name = QString("%1-%2.png").arg(prefix).arg(f, 2, 10, QChar('0'));
    if (!image.save(name, "PNG")) return Fail("cannot write " + name);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Rendering needs fonts but no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc == 6 && QByteArray(argv[1]) == "--spinner") return RenderSpinner(argv);
  if (argc >= 5) return RenderSvg(argc, argv);
  return Fail("usage: render-art SOURCE.svg OUT.png WIDTH HEIGHT [TOKEN=VALUE ...]");
}
