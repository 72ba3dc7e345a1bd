#include "platform/gui/HyperTextField.h"

#include "platform/core/Workspace.h"

#include <QUrl>

HyperTextField::HyperTextField(QWidget* parent)
    : HyperTextField(QString(), parent)
{
}

HyperTextField::HyperTextField(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    QFont underlined = font();
    underlined.setUnderline(true);
    setFont(underlined);
    setForegroundRole(QPalette::Link);
    setCursor(Qt::PointingHandCursor);
    setTextInteractionFlags(Qt::NoTextInteraction);
}

void HyperTextField::mousePressEvent(QMouseEvent*)
{
    // Only a real address goes to the desktop; an empty or broken link does nothing.
    const QUrl url(m_href, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty())
        platform::Workspace::shared()->openUrl(url);
}
