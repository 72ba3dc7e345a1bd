#pragma once

#include "testserver/ServerRoot.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

class Exchange;
class ServerState;
class StagedUpload;

/// Fakes of the cloud storage services behind cloud shares, following their public REST contracts
/// and refusing what they refuse: Azure Files (Create File, Put Range) under "/azurefiles/", Azure
/// Data Lake Storage Gen2 (Path Create, append and flush) under "/datalake/", and Microsoft Graph
/// upload sessions under "/graph/uploadSession/". Every upload writes into the served tree.
class CloudFakes
{
public:
    explicit CloudFakes(ServerState& state);
    ~CloudFakes();

    /// A pre-authorised upload link for the target, as GetUploadLink hands it out: Azure links carry a
    /// signature in their query (the client appends its own "&..." parameters), a Graph link names a
    /// fresh upload session. Empty for a provider without a fake.
    QString issueLink(const QString& provider, const ServerRoot::Item& target);

    void handleAzureFiles(Exchange& ex);
    void handleDataLake(Exchange& ex);
    void handleGraph(Exchange& ex);
    /// The path key a cloud request is about (fault matching).
    QString subjectOf(const Exchange& ex) const;

    static const char* azureFilesPrefix() { return "/azurefiles/"; }
    static const char* dataLakePrefix() { return "/datalake/"; }
    static const char* graphPrefix() { return "/graph/uploadSession/"; }

private:
    struct DataLakeFile {
        std::mutex mutex;     // one writer per path, as the service allows
        qint64 flushed = 0;   // committed length
        qint64 appended = 0;  // committed plus appended, the position the next append must name
    };
    struct GraphSession {
        std::mutex mutex;  // one fragment at a time, in order
        ServerRoot::Item target;
        qint64 total = -1;
        qint64 received = 0;
        std::shared_ptr<StagedUpload> staged;
    };

    /// Checks the link's signature for the request's path; answers 403 and returns false otherwise.
    bool authorize(Exchange& ex, const char* prefix, const QString& provider, ServerRoot::Item* item);
    ServerRoot::Item itemOf(const Exchange& ex, const char* prefix) const;

    ServerState& m_state;
    mutable std::mutex m_mutex;
    QHash<QString, QString> m_signatures;  // signature -> provider + '|' + path key
    QHash<QString, std::shared_ptr<DataLakeFile>> m_dataLake;
    QHash<QString, std::shared_ptr<GraphSession>> m_graphSessions;
};

/// The Azure Storage error reply: XML with Code and Message, and the x-ms-error-code header.
void replyAzureError(Exchange& ex, int status, const QString& code, const QString& message);
/// The JSON error reply of Data Lake ({"error":{"code","message"}}) and of Graph.
void replyJsonError(Exchange& ex, int status, const QString& code, const QString& message);
