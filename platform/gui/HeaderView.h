#pragma once

#include <QImage>
#include <QWidget>

/// The strip above every window's content: its image scaled to the strip's height, centred when
/// narrower than the strip, otherwise drawn from the left edge and clipped.
class HeaderView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int height = 57;

    explicit HeaderView(QWidget* parent = nullptr);

    QImage image() const { return m_image; }
    /// Replaces the image and redraws the whole strip.
    void setImage(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};
