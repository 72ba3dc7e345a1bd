/*
 * Helpers shared by the window tests: a private settings folder, the texts and closing of open
 * message boxes, and pictures of windows. alertTexts and closeAlerts both build on openAlerts, so
 * they agree on which boxes count as open.
 */
#include "WindowsTestSupport.h"

#include <QDir>
#include <QMessageBox>
#include <QPixmap>
#include <QTest>
#include <QWidget>

PrivateSettings::PrivateSettings()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.path()));
}

QList<QMessageBox*> openAlerts(QWidget* parent)
{
    QList<QMessageBox*> alerts;
    // The search covers the whole subtree, so boxes of nested widgets count too; hidden ones are
    // left out.
    for (QMessageBox* box : parent->findChildren<QMessageBox*>()) {
        if (box->isVisible())
            alerts.append(box);
    }
    return alerts;
}

QStringList alertTexts(QWidget* parent)
{
    QStringList texts;
    for (QMessageBox* box : openAlerts(parent))
        texts.append(box->text() + QStringLiteral(" | ") + box->informativeText());
    return texts;
}

void closeAlerts(QWidget* parent)
{
    for (QMessageBox* box : openAlerts(parent))
        box->close();
    QCoreApplication::processEvents();
}

bool savePicture(QWidget* widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/pictures/shell-windows");
    QDir().mkpath(folder);
    QWidget* window = widget->window();
    // Runs pending layout and state changes first, so the picture shows them.
    QCoreApplication::processEvents();
    return window->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}
