/*
 * Builds a window with a header, a fixed text and the close controls. The header starts with a
 * placeholder, which showVersion() replaces by the short version alone, without the build number;
 * if that version is missing, the placeholder stays.
 */
#include "shell/windows/UpdatesViewController.h"

#include "platform/gui/WindowClosing.h"

#include <QLabel>
#include <QVBoxLayout>

UpdatesViewController::UpdatesViewController(const ApplicationInfo& info, QWidget* parent)
    : QWidget(parent)
    , m_info(info)
    , m_headerLabel(new QLabel(QStringLiteral("You are running Brackenhold version %VERSION%."), this))
{
    setWindowTitle(QStringLiteral("Check for Updates"));
    QFont headerFont = m_headerLabel->font();
    headerFont.setBold(true);
    m_headerLabel->setFont(headerFont);
    m_headerLabel->setAlignment(Qt::AlignCenter);
    auto* body = new QLabel(QStringLiteral("New versions of Brackenhold come through your system's software updates "
                                           "or from your IT department."),
                            this);
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignCenter);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_headerLabel);
    layout->addWidget(body);
    layout->addStretch(1);
    m_closeButton = addCloseControls(this, layout);
    showVersion();
}

void UpdatesViewController::showVersion()
{
    // Works on the label's present text, so after a successful fill another call finds no
    // placeholder and changes nothing.
    m_headerLabel->setText(fillPlaceholder(m_headerLabel->text(), QStringLiteral("%VERSION%"), m_info.shortVersion));
}
