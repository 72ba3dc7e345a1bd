#pragma once

#include <QString>

/// The internal link of a server path ("\Share\Folder\file" or "/Share/Folder/file") with the file's
/// identifier: base + "/share.aspx?id=dav2" + "%2F" + each name percent-encoded + "&ho=" + the id with
/// "==" written as "%3d%3d". Every name is encoded whole, so "&", "#", "%", spaces and non-ASCII
/// letters reach the server as the file's own name.
QString internalShareLink(const QString& baseUrl, const QString& serverPath, const QString& fileId);
