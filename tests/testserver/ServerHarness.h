/*
 * Runs a TestServer over a temporary folder and sends it blocking HTTP requests on 127.0.0.1. The
 * constructor prepares the folder, starts the server and then creates the client for its port.
 * Tests place or inspect files directly on disk and use get() and post() for requests, whose
 * addresses come from target(). The free functions below read the results and turn a request
 * without an answer into an empty value or 0.
 */
#pragma once

// A started TestServer over a fresh folder, and a plain HTTP client that talks to it.

#include "testserver/TestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QUrl>

#include <httplib.h>

#include <memory>

class ServerHarness
{
public:
    explicit ServerHarness(bool missingFileAsRecord = true, bool refuseWindowsNames = true, bool caseSensitive = false)
    {
        rootPath = dir.filePath(QStringLiteral("root"));
        QDir().mkpath(rootPath + QStringLiteral("/Share/Dir"));
        TestServer::Options options;
        options.root = rootPath;
        options.missingFileAsRecord = missingFileAsRecord;
        options.refuseWindowsNames = refuseWindowsNames;
        options.caseSensitive = caseSensitive;
        server = std::make_unique<TestServer>(options);
        // A failed start is merely recorded, so a test should check "started" before it relies on
        // any answer.
        started = server->start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(60);
    }

    ~ServerHarness()
    {
        // The client lets go of its connection before the server is shut down.
        client->stop();
        server->stop();
    }

    /// A file below the root with the given bytes.
    void writeFile(const QString& relative, const QByteArray& bytes) const
    {
        QFile file(rootPath + QLatin1Char('/') + relative);
        // QFile does not create missing folders, so the parent path must exist before open().
        QDir().mkpath(QFileInfo(file).absolutePath());
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }

    QByteArray readFile(const QString& relative) const
    {
        QFile file(rootPath + QLatin1Char('/') + relative);
        // A file that cannot be opened looks the same as an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// "endpoint?k=v&..." with every value percent-escaped as the client escapes it; `session` adds
    /// "sessionId" unless it is empty.
    static std::string target(const QString& endpoint, const QList<QPair<QString, QString>>& params,
                              const QString& session = QStringLiteral("test-token"))
    {
        QStringList pairs;
        // Keys and the session are inserted unescaped, so they must be URL-safe already. A value
        // "a b" under "k" with session "t" gives "?k=a%20b&sessionId=t".
        for (const auto& [key, value] : params)
            pairs.append(key + QLatin1Char('=') + QString::fromLatin1(QUrl::toPercentEncoding(value)));
        if (!session.isEmpty())
            pairs.append(QStringLiteral("sessionId=") + session);
        return (endpoint + (pairs.isEmpty() ? QString() : QLatin1Char('?') + pairs.join(QLatin1Char('&')))).toStdString();
    }

    httplib::Result get(const QString& endpoint, const QList<QPair<QString, QString>>& params,
                        const QString& session = QStringLiteral("test-token")) const
    {
        return client->Get(target(endpoint, params, session));
    }

    httplib::Result post(const QString& endpoint, const QList<QPair<QString, QString>>& params, const QByteArray& body,
                         const QString& session = QStringLiteral("test-token")) const
    {
        // The explicit size lets bodies contain zero bytes.
        return client->Post(target(endpoint, params, session), body.constData(), size_t(body.size()),
                            "application/octet-stream");
    }

    // Declared first and so destroyed last: the folder is removed after the server object is gone.
    QTemporaryDir dir;
    QString rootPath;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<httplib::Client> client;
    bool started = false;
};

inline QByteArray bodyOf(const httplib::Result& result)
{
    return result ? QByteArray::fromStdString(result->body) : QByteArray();
}

inline int statusOf(const httplib::Result& result)
{
    return result ? result->status : 0;
}

inline QJsonObject objectOf(const httplib::Result& result)
{
    // A body that is not a JSON object, an array for instance, gives an empty object.
    return QJsonDocument::fromJson(bodyOf(result)).object();
}

inline QByteArray randomBytes(qsizetype size)
{
    // Rounds up to whole words: 5 bytes take 2 words, and the 3 spare bytes are left out of the
    // copy.
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator::global()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}
