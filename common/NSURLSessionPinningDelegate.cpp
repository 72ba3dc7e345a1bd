#include "common/NSURLSessionPinningDelegate.h"

#include <QDir>
#include <QFile>
#include <QSslError>

NSURLSessionPinningDelegate::NSURLSessionPinningDelegate(QString bundleRoot)
    : m_bundleRoot(std::move(bundleRoot))
{
}

bool NSURLSessionPinningDelegate::evaluate(const ServerTrust& trust)
{
    if (trust.certificateChain.isEmpty() || trust.hostName.isEmpty())
        return false;
    return QSslCertificate::verify(trust.certificateChain, trust.hostName).isEmpty();
}

bool NSURLSessionPinningDelegate::isPinned(const QByteArray& certificate) const
{
    const QDir root(m_bundleRoot);
    // Every entry of the type, folders too; what cannot be read as a file is passed over. Links
    // to nowhere, pipes and devices are not listed: reading a pipe would wait for a writer.
    const QStringList names = root.entryList({QStringLiteral("*.der")},
                                             QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::CaseSensitive,
                                             QDir::Name);
    for (const QString& name : names) {
        QFile file(root.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (file.readAll() == certificate)
            return true;
    }
    return false;
}

void NSURLSessionPinningDelegate::didReceiveChallenge(const URLAuthenticationChallenge& challenge,
                                                      const CompletionHandler& completionHandler) const
{
    if (challenge.authenticationMethod == QLatin1String(URLAuthenticationChallenge::serverTrustMethod)
        && challenge.serverTrust && evaluate(*challenge.serverTrust)
        && isPinned(challenge.serverTrust->certificateChain.constLast().toDer())) {
        completionHandler(AuthChallengeDisposition::useCredential, URLCredential{*challenge.serverTrust});
        return;
    }
    completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
}
