// Lock, unlock and the lock-state queries; locks are kept per session.
#include "testserver/Endpoints.h"

#include "testserver/Exchange.h"
#include "testserver/Router.h"
#include "testserver/ServerState.h"

#include <QFileInfo>

namespace {

// The IsLocked fixture stands for a lock that another user holds.
bool fixtureLocked(ServerState& state, const ServerRoot::Item& item)
{
    return state.fixtures.value(item.key(), QStringLiteral("IsLocked")).toBool();
}

bool resolveFile(Exchange& ex, ServerState& state, ServerRoot::Item* item)
{
    if (!resolveOrRefuse(ex, state, ex.param(QStringLiteral("path")), item))
        return false;
    const QFileInfo info(item->local);
    if (info.exists() && !info.isDir())
        return true;
    ex.replyException(QStringLiteral("Could not find file '%1'.").arg(item->serverPath()));
    return false;
}

bool takeLock(ServerState& state, const ServerRoot::Item& item, const QString& session, bool coEdit,
              const QString& owner)
{
    if (fixtureLocked(state, item) && !coEdit)
        return false;
    return state.locks.lock(item.key(), session, coEdit, owner);
}

void lockFile(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (resolveFile(ex, state, &item))
        ex.replyBool(takeLock(state, item, ex.session, false, QStringLiteral("MapperClient")));
}

void lockFile4(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (!resolveFile(ex, state, &item))
        return;
    const bool coEdit = ex.param(QStringLiteral("coEdit")).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    QString owner = ex.param(QStringLiteral("owner"));
    if (owner.isEmpty())
        owner = QStringLiteral("MapperClient");
    takeLock(state, item, ex.session, coEdit, owner);
    ex.replyJson(state.locks.stateRecord(item.key(), ex.session, fixtureLocked(state, item)));
}

void unlockFile(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (resolveFile(ex, state, &item))
        ex.replyBool(state.locks.unlock(item.key(), ex.session));
}

void isLocked(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (resolveFile(ex, state, &item))
        ex.replyBool(fixtureLocked(state, item) || !state.locks.locks(item.key()).isEmpty());
}

void isLocked2(Exchange& ex, ServerState& state)
{
    ServerRoot::Item item;
    if (resolveFile(ex, state, &item))
        ex.replyJson(state.locks.stateRecord(item.key(), ex.session, fixtureLocked(state, item)));
}

}  // namespace

void registerLockEndpoints(Router& router, ServerState& state)
{
    ServerState* s = &state;
    router.add(QStringLiteral("/api/v1/file/LockFile"), SessionRule::Required,
               [s](Exchange& ex) { lockFile(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/LockFile4"), SessionRule::Required,
               [s](Exchange& ex) { lockFile4(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/UnlockFile"), SessionRule::Required,
               [s](Exchange& ex) { unlockFile(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/IsLocked"), SessionRule::Required,
               [s](Exchange& ex) { isLocked(ex, *s); });
    router.add(QStringLiteral("/api/v1/file/IsLocked2"), SessionRule::Required,
               [s](Exchange& ex) { isLocked2(ex, *s); });
}
