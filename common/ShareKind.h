#pragma once

#include <QString>

class ServerAPI;

/// True when the share named `path` (a share or stacked share of the saved share list) keeps its
/// files in cloud storage: flagged as a storage share, or its folder's provider is OneDrive or
/// SharePoint. May ask the server once per matching entry; blocks the calling thread.
bool isCloudShare(ServerAPI& serverAPI, const QString& path);

/// True when the share named `path` has the storage provider OneDrive (one folder-information
/// request per matching entry; blocks the calling thread).
bool isOneDriveShare(ServerAPI& serverAPI, const QString& path);
