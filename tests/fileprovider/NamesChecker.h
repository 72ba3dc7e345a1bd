#pragma once
// Random changes to names through the mount, in a folder of their own, each checked against a model:
// folders made, files saved new and over others, files renamed to new names and over other files,
// folders renamed (never moved: the share does not move folders), files removed, folders removed empty and with what they hold. The drive
// checker makes them while the server is gone and checks that they reach it once it is back.

#include "DriveHarness.h"

#include <QMap>
#include <QRandomGenerator>
#include <QStringList>

class NamesChecker {
public:
    enum Kind { makeFolder, saveNew, saveOver, renameFile, renameOver, renameFolder, removeFile, rerenameFolder, kinds };

    /// `mountFolder` and `serverFolder` are the same folder seen through the mount and on the server;
    /// its own generator, so that the checker's other steps stay as their seed makes them.
    NamesChecker(const QString& mountFolder, const QString& serverFolder, quint32 seed);

    /// Fills the server's folder (a few files in a few folders): the model.
    bool populate();
    /// `count` random changes through the mount; the first that did not do what the model says, or the
    /// difference between the mount and the model after them; empty when none.
    QString change(int count);
    /// How the mount's or the server's folder differs from the model; empty when it does not. Reading the
    /// mount's reads all of it: the drive knows it from then on.
    QString mountDiffers() const;
    QString serverDiffers() const;
    /// How many changes of `kind` were made.
    int made(Kind kind) const { return m_made[kind]; }
    /// The last changes, for a failure's message.
    QString lastChanges() const;

private:
    QString step(Kind kind);
    QString pickFolder();
    QString pickFile();
    QString mountPath(const QString& relative) const;
    QByteArray bytes();

    QString m_mount;
    QString m_server;
    QRandomGenerator m_random;
    mountview::Tree m_model;
    int m_next = 0;
    int m_made[kinds] = {};
    QStringList m_history;
};
