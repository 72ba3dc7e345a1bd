#pragma once

#include "platform/core/network/HttpResponse.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// The sign-in's own requests: sent and waited for on the sign-in worker, never on a window's
// thread. They skip the file API's failure notices: an expired session while signing in is an
// answer to read, not a reason to log off.
namespace SignInHttp {

platform::HttpResponse get(const QUrl& url);
/// GET of the endpoint below `base`; an empty reply (no status, no error) when no address forms.
platform::HttpResponse get(const QUrl& base, const QString& path, const QList<QPair<QString, QString>>& query = {});
platform::HttpResponse postForm(const QUrl& url, const QByteArray& body);

/// The body as UTF-8 text, or nothing when it is not UTF-8.
std::optional<QString> text(const platform::HttpResponse& reply);
/// The whole body is one of the texts of true or false; nothing otherwise.
std::optional<bool> boolReply(const platform::HttpResponse& reply);
/// The reply ended on an authorisation page the server diverted the request to.
bool isOAuth2Diversion(const platform::HttpResponse& reply);

/// The address's text followed by `path` (and the query), as a URL; nothing when it forms none.
std::optional<QUrl> endpoint(const QUrl& base, const QString& path, const QList<QPair<QString, QString>>& query = {});

} // namespace SignInHttp
