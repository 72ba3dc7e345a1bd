#include "ShellTestSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

QTimer* answerNextAlert(const QString& button, AlertSeen* seen, const QString& picture)
{
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, button, seen, picture] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        timer->stop();
        timer->deleteLater();
        if (!picture.isEmpty()) {
            const QString folder = qEnvironmentVariable("BKH_BUILD_DIR", QDir::currentPath()) + QStringLiteral("/pictures/shell");
            QDir().mkpath(folder);
            if (!box->grab().save(folder + u'/' + picture + QStringLiteral(".png")))
                qWarning("the alert's picture could not be saved");
        }
        seen->title = box->text();
        seen->text = box->informativeText();
        for (QAbstractButton* candidate : box->buttons()) {
            seen->buttons.append(candidate->text());
        }
        for (QAbstractButton* candidate : box->buttons()) {
            if (candidate->text() == button) {
                candidate->click();
                return;
            }
        }
    });
    timer->start();
    return timer;
}

QString standInEditorName()
{
    return QStringLiteral("bkhed") + QString::number(QCoreApplication::applicationPid());
}

std::unique_ptr<QProcess> startStandInEditor(const QStringList& files)
{
    static QTemporaryDir folder;
    const QString program = folder.filePath(standInEditorName());
    if (!QFileInfo::exists(program)) {
        if (!QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), program))
            return nullptr;
        QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner);
    }
    QString script;
    for (int i = 0; i < files.size(); ++i)
        script += QStringLiteral("exec %1<\"$%2\"; ").arg(i + 3).arg(i + 2);
    script += QStringLiteral("exec \"$1\" 120");
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("bash"), QStringList{"-c", script, "editor", program} + files);
    if (!process->waitForStarted())
        return nullptr;
    // Until bash has become the editor, the descriptors are not all there.
    const QByteArray name = standInEditorName().toUtf8();
    QTest::qWaitFor([&] {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(process->processId()));
        return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name;
    }, 5000);
    return process;
}
