/*
 * Paints one image at the strip's fixed height, keeping its proportions.
 */
#include "platform/gui/HeaderView.h"

#include <QPainter>

HeaderView::HeaderView(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HeaderView::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void HeaderView::paintEvent(QPaintEvent*)
{
    if (m_image.isNull() || m_image.height() == 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The static constant `height` hides the method, hence QWidget::height(). A 200 x 114 image is
    // drawn 100 wide, at x = 100 in a 300-wide strip.
    const double drawnWidth = double(QWidget::height()) / m_image.height() * m_image.width();
    const double x = drawnWidth < width() ? (width() - drawnWidth) / 2 : 0;
    painter.drawImage(QRectF(x, 0, drawnWidth, QWidget::height()), m_image);
}
