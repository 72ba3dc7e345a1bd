#pragma once

#include "platform/core/network/HttpRequest.h"
#include "platform/core/network/HttpResponse.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// What a direct upload sends to the storage service behind a cloud share: Azure Files,
// Azure Blob storage, Azure Data Lake Storage Gen2 and Microsoft Graph upload sessions.
// The upload link is pre-authorised, so no request here carries a session id or an
// authorisation header; its query is a credential and is never logged.

/// The storage provider texts that the server gives a cloud share, compared exactly.
namespace CloudProvider {
inline const QString local = QStringLiteral("Local");
inline const QString oneDrive = QStringLiteral("OneDrive");
inline const QString sharePoint = QStringLiteral("SharePoint");
inline const QString azureFileShare = QStringLiteral("AzureFileShare");
inline const QString azureBlobStorage = QStringLiteral("AzureBlobStorage");
inline const QString azureDataLakeStorage = QStringLiteral("AzureDataLakeStorage");

/// The six provider names the server knows, in its order; "Local" has no storage service.
const QStringList& names();
/// One of the five providers that have a storage service (exact text, case included).
bool isUploadProvider(const QString& provider);
/// True for the providers that need the target created before the first block.
bool needsCreateRequest(const QString& provider);
/// True for Azure Blob storage, whose blocks become the file only with the block-list commit.
bool needsCommitRequest(const QString& provider);
/// The provider's block size in bytes; `fallback` for a text outside the five.
quint64 blockSize(const QString& provider, quint64 fallback);
} // namespace CloudProvider

/// `length` decimal digits, each drawn uniformly from 0 to 9.
QString randomNumericString(int length);
/// A fresh block id: Base64 of 48 random digits, 64 letters and digits long.
QString makeCloudBlockId();
/// The upload link of the server's reply with every double quote removed.
QString cleanUploadLink(const QString& link);

/// The request that creates the target before any block ("AzureFileShare",
/// "AzureDataLakeStorage"); nullopt for the providers that need none.
std::optional<platform::HttpRequest> cloudCreateRequest(const QString& provider, const QString& link,
                                                        quint64 totalSize);

/// The request that carries one block whose bytes start at `start` of the file; nullopt for a
/// provider without a storage service or for an empty block (no service accepts an empty range).
std::optional<platform::HttpRequest> cloudBlockRequest(const QString& provider, const QString& link,
                                                       quint64 start, const QByteArray& data,
                                                       const QString& blockId, quint64 totalSize);

/// The Azure Blob commit of the blocks, in block order.
platform::HttpRequest cloudCommitRequest(const QString& link, const QStringList& blockIds);

/// Whether the service accepted a block with this status (Azure Blob: exactly 201).
bool cloudBlockAccepted(const QString& provider, int status);

/// Sends one request and waits for its outcome, logging the address without its query and
/// the answer. Never call it on the main thread.
platform::HttpResponse sendCloudRequest(platform::HttpRequest request, const QString& what);
