#pragma once

// The drive host's control interface on the D-Bus session bus: what the application's
// domain manager calls to add, signal and remove the drive.
//
// The host (the executable BKHFileProvider, started without "--mount") owns `serviceName`
// and exports one object at `objectPath` with the interface `interfaceName`. It accepts calls
// only from our own executables (the caller's /proc/PID/exe one of platform::OwnExecutables, as
// for the distributed notices); any other caller gets `errorAccessDenied`.
// A manager that finds the service missing starts the host itself (our BKHFileProvider: in the
// prefix's libexec folder, or in the build tree) and waits for the name to appear.
//
// Methods (D-Bus signatures in brackets):
//   SetSessionToken(s token) -> ()
//       The session token the drive's requests send, kept in the host's memory only (never in
//       the shared settings); an empty text forgets it. The application calls it before
//       AddDomain, and only once it has checked that the name's owner is our own host.
//   AddDomain(s identifier, s displayName) -> (s mountPath)
//       Mounts the drive at $HOME/CloudStorage/Brackenhold-BrackenholdFileProvider with the
//       session of the shared settings; adding the domain that is already mounted succeeds
//       and mounts nothing more. Fails with `errorMountFailed`.
//   RemoveAllDomains() -> ()
//       Unmounts; the host quits once its reply has gone out.
//   SignalEnumerator(s containerIdentifier) -> ()
//       `workingSetIdentifier`: the host asks the extension for the working set's changes,
//       then drops what the kernel holds of the changed folders. `rootIdentifier`: a fresh
//       root enumerator and its difference with the shown root. Any other identifier: that
//       folder's changes. Returns once the changes are applied. Fails with
//       `errorNoSuchDomain` when nothing is mounted.
//   Reconnect() -> ()
//       Requests are served again.
//   Disconnect(s reason, u options) -> ()
//       Until Reconnect, every request that needs the server ends with EIO; `reason` is
//       logged.
//   UserVisibleURL(s itemIdentifier) -> (s url)
//       "file://" address of the item inside the mount (the root for `rootIdentifier`).
//       Fails with `errorNoSuchItem` for an identifier the drive does not know.
//   RequestDownload(s itemIdentifier) -> ()
//       Fetches the file into the host's content cache, so that opening it is immediate;
//       returns once it is there. Fails with `errorNoSuchItem` or `errorFailed`.
//   DomainState() -> (b mounted, b connected, s mountPath)
//   PendingChanges() -> (i count, x oldestMs)
//       How many changes made on the mount (saves, removals) the server does not have yet, and when
//       the oldest waiting removal was made (milliseconds since the epoch, UTC; 0 when none waits).
//
// Signals:
//   DomainStateChanged(b mounted, b connected, s mountPath)
//
// The extension's notices ("com.brackenhold.fp.error", "com.brackenhold.fp.size.error")
// are not part of this interface: they go out as distributed notices
// (platform::DistributedNotificationCenter).

namespace platform::fileprovider::DomainControl {

inline constexpr const char* serviceName = "com.brackenhold.FileProvider";
inline constexpr const char* objectPath = "/com/brackenhold/FileProvider";
inline constexpr const char* interfaceName = "com.brackenhold.FileProvider.DomainManager";

inline constexpr const char* methodSetSessionToken = "SetSessionToken";
inline constexpr const char* methodAddDomain = "AddDomain";
inline constexpr const char* methodRemoveAllDomains = "RemoveAllDomains";
inline constexpr const char* methodSignalEnumerator = "SignalEnumerator";
inline constexpr const char* methodReconnect = "Reconnect";
inline constexpr const char* methodDisconnect = "Disconnect";
inline constexpr const char* methodUserVisibleURL = "UserVisibleURL";
inline constexpr const char* methodRequestDownload = "RequestDownload";
inline constexpr const char* methodDomainState = "DomainState";
inline constexpr const char* methodPendingChanges = "PendingChanges";
inline constexpr const char* signalDomainStateChanged = "DomainStateChanged";

// The container identifiers a manager may signal; the same texts the extension sees.
inline constexpr const char* rootIdentifier = "/root";
inline constexpr const char* workingSetIdentifier = "/workingset";
inline constexpr const char* trashIdentifier = "/trash";

inline constexpr const char* errorAccessDenied = "com.brackenhold.FileProvider.Error.AccessDenied";
inline constexpr const char* errorMountFailed = "com.brackenhold.FileProvider.Error.MountFailed";
inline constexpr const char* errorNoSuchDomain = "com.brackenhold.FileProvider.Error.NoSuchDomain";
inline constexpr const char* errorNoSuchItem = "com.brackenhold.FileProvider.Error.NoSuchItem";
inline constexpr const char* errorFailed = "com.brackenhold.FileProvider.Error.Failed";

// The host's executable name, looked for among our own programs.
inline constexpr const char* hostExecutableName = "BKHFileProvider";

} // namespace platform::fileprovider::DomainControl
