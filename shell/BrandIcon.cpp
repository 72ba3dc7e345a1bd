/*
 * Paints the application icon in code, a white cloud with a green upward arrow on a green rounded
 * square, once per size instead of scaling one bitmap.
 */
#include "shell/BrandIcon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// The drawing of brackenhold.svg, on its 128 x 128 grid.
QPixmap drawn(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything below stays in grid units, pen width included: at size 32 the factor is 0.25, so
    // the 112-unit square covers 28 pixels.
    painter.scale(size / 128.0, size / 128.0);
    const QColor green(0x2f, 0x6b, 0x4f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(green);
    painter.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);

    QPainterPath cloud;
    // The default odd-even rule would leave holes where the shapes overlap.
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QPointF(100, 70), 14, 14);
    cloud.addEllipse(QPointF(79, 56), 22, 22);
    cloud.addEllipse(QPointF(44, 62), 16, 16);
    cloud.addEllipse(QPointF(28, 71), 13, 13);
    cloud.addRect(QRectF(28, 62, 72, 22));
    painter.setBrush(Qt::white);
    painter.drawPath(cloud.simplified());

    QPen arrow(green, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(arrow);
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(QPointF(64, 98), QPointF(64, 62));
    painter.drawPolyline(QPolygonF({QPointF(52, 74), QPointF(64, 62), QPointF(76, 74)}));
    return pixmap;
}

} // namespace

QIcon brandIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(drawn(size));
    return icon;
}
