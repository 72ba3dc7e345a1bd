#pragma once

// A signed-in session over a test server with a small share tree, for the window's tests.

#include "ServerApiHarness.h"

#include "browser/BrowserListModel.h"
#include "browser/DLPController.h"
#include "common/Session.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTest>

struct BrowserFixture {
    ServerApiHarness harness;

    BrowserFixture()
    {
        harness.writeFile(QStringLiteral("Sales/Reports/b10.txt"), QByteArray(300, 'b'));
        harness.writeFile(QStringLiteral("Sales/Reports/B2.pdf"), QByteArray(5000, 'p'));
        harness.writeFile(QStringLiteral("Sales/Reports/a1.docx"), QByteArray(10, 'a'));
        harness.makeFolder(QStringLiteral("Sales/Reports/Sub"));
        harness.writeFile(QStringLiteral("Sales/Reports/Sub/inner.txt"), "inner");
        harness.writeFile(QStringLiteral("Sales/notes.txt"), "notes");
        harness.writeFile(QStringLiteral("Projects/2024/Reports/plan.xlsx"), QByteArray(1500000, 'x'));
        harness.writeFile(QStringLiteral("Locked/secret.pdf"), QByteArray(2048, 's'));
        harness.makeFolder(QStringLiteral("Team A"));
        harness.server().setFixture(QStringLiteral("\\Locked"), QStringLiteral("DownloadDisabled"), true);
        setShares(R"([{"SharePath":"Sales"},{"SharePath":"Projects","StackedShares":[{"ShareName":"Team%20A","DownloadEnabled":true}]},
                     {"SharePath":"Locked","DownloadEnabled":false}])");
    }

    static void setShares(const QByteArray& json) { Session::setShares(BKHShare::decodeList(json)); }
};

/// Waits until every listing the window sent has been answered and the reloads it queued ran.
inline bool settle(DLPController& window)
{
    const bool answered = QTest::qWaitFor([&window] { return window.listingsInFlight() == 0; }, 20000);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return answered;
}

/// Names of the rows below `parent` of the main list (the top level by default).
inline QStringList shownNames(const DLPController& window, const QModelIndex& parent = {})
{
    QStringList names;
    BrowserListModel* model = window.listModel();
    for (int row = 0; row < model->rowCount(parent); ++row)
        names.append(model->index(row, 0, parent).data().toString());
    return names;
}

/// The current folder's child with this name.
inline DLPItemRef childNamed(const DLPItemRef& folder, const QString& name)
{
    if (folder) {
        for (const DLPItemRef& item : folder->child) {
            if (item->Name == name)
                return item;
        }
    }
    return nullptr;
}
