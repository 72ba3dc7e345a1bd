#pragma once

#include <QString>
#include <QStringList>

struct stat;

/// Maps the server's paths onto the served folder and refuses every path that would leave it.
///
/// With `ignoreCase` it serves the folder as a Windows share does: a name finds the entry of that name in
/// any letter case (its exact spelling first), and an item's components are the names as created, whether
/// the folder below is case-sensitive or already ignores case.
class ServerRoot
{
public:
    /// One server path resolved below the root.
    struct Item {
        bool valid = false;      ///< false: ".." or ".", or a symlink out of the root
        QStringList components;  ///< the path's names below the root (empty for the root)
        QString local;           ///< absolute local path (not canonical; never outside the root)

        /// "\Share\a.txt"; "\" for the root.
        QString serverPath() const;
        /// The components joined by "/": the key of fixtures, locks and faults ("" for the root).
        QString key() const { return components.join(QLatin1Char('/')); }
        QString name() const { return components.isEmpty() ? QString() : components.last(); }
    };

    explicit ServerRoot(const QString& root, bool ignoreCase = false);

    /// The canonical root folder; empty when it does not exist.
    QString path() const { return m_root; }
    bool isValid() const { return !m_root.isEmpty(); }
    bool ignoresCase() const { return m_ignoreCase; }

    /// Splits any of the client's path forms ("\a\b", "a/b", routed "a%5C%5Cb", listing "dav\a" when
    /// `listing` is set). Returns false when a component is "." or "..".
    static bool split(const QString& serverPath, bool listing, QStringList* components);
    /// The key of a path as split() reads it; empty when the path is invalid or the root.
    static QString keyOf(const QString& serverPath, bool listing = false);

    /// Resolves a server path; `valid` is false when it names something outside the root, also through a
    /// symlink anywhere on the way (dangling symlinks included).
    Item resolve(const QString& serverPath, bool listing = false) const;
    Item resolve(const QStringList& components) const;
    /// The parent of an item (the root's parent is invalid).
    Item parentOf(const Item& item) const;
    Item child(const Item& parent, const QString& name) const;
    /// Whether the two items are the same entry of the share (the same item in another case).
    bool isSameEntry(const Item& a, const Item& b) const;

private:
    /// `folder`: a resolved item; only `parts`, below it, are looked up.
    Item below(const Item& folder, const QStringList& parts) const;
    bool staysInside(const QString& local) const;
    /// The name as created of the entry `name` finds in the folder; empty when there is none.
    /// `found`: its attributes.
    QString storedName(const QString& folder, const QString& name, struct stat* found) const;

    QString m_root;
    bool m_ignoreCase = false;
};
