#include "common/BKHError.h"

#include <QTest>

#include <cerrno>
#include <cstring>

Q_DECLARE_METATYPE(BKHError)

class TestBKHError : public QObject {
    Q_OBJECT

private slots:
    void texts_data();
    void texts();
    void everyCaseHasItsOddCode();
    void domainErrorBridge();
    void posixErrorCarriesTheSystemText();
    void shortestDoubleText_data();
    void shortestDoubleText();
};

void TestBKHError::texts_data()
{
    QTest::addColumn<BKHError>("error");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("localized");

    const QString outdated = QStringLiteral(
        "Server version does not support Brackenhold Mac Client or is disabled, Contact your "
        "systems administrator for additional information.");

    QTest::newRow("Error") << BKHError::Error("boom") << 139 << "Unhandled error: boom" << "Unhandled error: boom";
    QTest::newRow("LoginFailedWithMessage") << BKHError::LoginFailedWithMessage("Account locked") << 153
        << "Login failed. Message from server: Account locked" << "Account locked";
    QTest::newRow("MapperClientOutdated")
        << BKHError::MapperClientOutdated(Version(6, 0, 0, 0), Version(7, 1, 0, 3)) << 147 << outdated
        << "Your server version 7.1 requires a client upgrade. Please upgrade your client.";
    QTest::newRow("MapperClientNewer") << BKHError::MapperClientNewer(Version(8, 0, 0, 0), Version(6, 5, 0, 12))
        << 149 << outdated << outdated;
    QTest::newRow("PasswordExpired") << BKHError::PasswordExpired("Change it at the portal.") << 159
        << "Your password is expired, please contact your internal IT Department." << "Change it at the portal.";
    QTest::newRow("StoreKeyChainDataFailed") << BKHError::StoreKeyChainDataFailed(-25299, "The item already exists.")
        << 163 << "Error while storing data into KeyChain: The item already exists."
        << "Error while storing data into KeyChain: The item already exists.";
    QTest::newRow("StoreKeyChainDataFailed without message") << BKHError::StoreKeyChainDataFailed(5, QString())
        << 163 << "Error while storing data into KeyChain: " << "Error while storing data into KeyChain: ";
    QTest::newRow("DUOUnknownDataResponse") << BKHError::DUOUnknownDataResponse("<html>") << 167
        << "Responsed message from DUO could not be parsed. Message: <html>." << "Responsed message from DUO could not be parsed. Message: <html>.";
    QTest::newRow("DUORequestFailed") << BKHError::DUORequestFailed(40002, "Invalid request parameters", "username")
        << 169 << "DUO server returned an error(40002): Invalid request parameters with details: username."
        << "DUO server returned an error(40002): Invalid request parameters with details: username.";
    QTest::newRow("DUOAccessDenied") << BKHError::DUOAccessDenied("Locked out.") << 171
        << "The user is not permitted to authenticate at this time. Locked out."
        << "The user is not permitted to authenticate at this time. Locked out.";
    QTest::newRow("HTTPClientError") << BKHError::HTTPClientError("timedOut", "after 60 s") << 173
        << "Data transfer error: timedOut with debug description: after 60 s"
        << "Data transfer error: timedOut with debug description: after 60 s";
    QTest::newRow("FileInUse") << BKHError::FileInUse("/S/a.docx") << 177 << "File at /S/a.docx is in use." << "File at /S/a.docx is in use.";
    QTest::newRow("MaxFileSizeLimitWarning") << BKHError::MaxFileSizeLimitWarning(2048) << 181
        << "The administrator has enabled a maximum file size of 2048.0MB"
        << "The administrator has enabled a maximum file size of 2048.0MB";
    QTest::newRow("MaxMapDriveFileSizeLimitWarning") << BKHError::MaxMapDriveFileSizeLimitWarning(0.5) << 183
        << "The administrator has enabled a maximum Map Drive file size of 0.5MB"
        << "The administrator has enabled a maximum Map Drive file size of 0.5MB";
    QTest::newRow("AllowedFileTypesEnabled empty") << BKHError::AllowedFileTypesEnabled({}) << 189
        << "The administrator has permitted only the following file types: "
        << "The administrator has permitted only the following file types: ";
    QTest::newRow("BlockedFileTypesEnabled") << BKHError::BlockedFileTypesEnabled({".exe", ".bat"}) << 191
        << "The administrator has blocked the following file types when using the mapped drive client: .exe, .bat"
        << "The administrator has blocked the following file types when using the mapped drive client: .exe, .bat";
    QTest::newRow("ServerReturnedMalformedObject") << BKHError::ServerReturnedMalformedObject() << 185
        << "The server returned malformed object" << "The server returned malformed object";
    QTest::newRow("PasswordSavingDisallowed") << BKHError::PasswordSavingDisallowed() << 193
        << "The administrator has prevented password saving" << "The administrator has prevented password saving";
    QTest::newRow("RootFolderIsReadOnly") << BKHError::RootFolderIsReadOnly() << 179
        << "Root folder '/' is read only." << "Root folder '/' is read only.";
}

void TestBKHError::texts()
{
    QFETCH(BKHError, error);
    QFETCH(int, code);
    QFETCH(QString, description);
    QFETCH(QString, localized);
    QCOMPARE(error.errorCode(), code);
    QCOMPARE(error.description(), description);
    QCOMPARE(error.errorDescription(), localized);
    QCOMPARE(error.errorUserInfo(), (QVariantMap{{DomainError::localizedDescriptionKey, localized}}));
}

void TestBKHError::everyCaseHasItsOddCode()
{
    const QList<BKHError> inOrder{
        BKHError::Error({}), BKHError::BoolResponseFalse(), BKHError::IncorrectServerName(),
        BKHError::MapperClientDisabled(), BKHError::MapperClientOutdated(Version(1, 0, 0, 0), Version(1, 0, 0, 0)),
        BKHError::MapperClientNewer(Version(1, 0, 0, 0), Version(1, 0, 0, 0)), BKHError::LoginFailed(),
        BKHError::LoginFailedWithMessage({}), BKHError::IncorrectCredentials(), BKHError::DeviceBlocked(),
        BKHError::PasswordExpired({}), BKHError::AccessToShareWasNotGranted(),
        BKHError::StoreKeyChainDataFailed(0, {}), BKHError::RequestError(), BKHError::DUOUnknownDataResponse({}),
        BKHError::DUORequestFailed(0, {}, {}), BKHError::DUOAccessDenied({}), BKHError::HTTPClientError({}, {}),
        BKHError::UnknownError(), BKHError::FileInUse({}), BKHError::RootFolderIsReadOnly(),
        BKHError::MaxFileSizeLimitWarning(0), BKHError::MaxMapDriveFileSizeLimitWarning(0),
        BKHError::ServerReturnedMalformedObject(), BKHError::MaxPathExceeded(),
        BKHError::AllowedFileTypesEnabled({}), BKHError::BlockedFileTypesEnabled({}),
        BKHError::PasswordSavingDisallowed(),
    };
    QCOMPARE(inOrder.size(), 28);
    for (int i = 0; i < inOrder.size(); ++i) {
        QCOMPARE(int(inOrder.at(i).kind()), i);
        QCOMPARE(inOrder.at(i).errorCode(), 139 + 2 * i);
        QVERIFY(!inOrder.at(i).description().isEmpty());
    }
    QCOMPARE(BKHError::BoolResponseFalse().description(), QStringLiteral("Server returned false response."));
    QCOMPARE(BKHError::RequestError().description(), QStringLiteral("Request failed..."));
    QCOMPARE(BKHError::UnknownError().description(), QStringLiteral("Unknown error happened..."));
    QCOMPARE(BKHError::IncorrectCredentials().description(), QStringLiteral("Incorrect username or password!"));
}

void TestBKHError::domainErrorBridge()
{
    const DomainError bridged = BKHError::FileInUse(QStringLiteral("/a")).toDomainError();
    QCOMPARE(BKHError::errorDomain(), QStringLiteral("com.brackenhold.ErrorDomain"));
    QCOMPARE(bridged.domain, QStringLiteral("com.brackenhold.ErrorDomain"));
    QCOMPARE(bridged.code, 177);
    QCOMPARE(bridged.localizedDescription(), QStringLiteral("File at /a is in use."));
    QCOMPARE(bridged.userInfo.size(), 1);
}

void TestBKHError::posixErrorCarriesTheSystemText()
{
    const DomainError error = posixError(EROFS);
    QCOMPARE(EROFS, 30);
    QCOMPARE(error.domain, DomainError::posixDomain);
    QCOMPARE(error.code, 30);
    QCOMPARE(error.localizedDescription(), QString::fromLocal8Bit(std::strerror(30)));
    QVERIFY(error.localizedDescription().contains(QStringLiteral("ead-only")));
}

void TestBKHError::shortestDoubleText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << 100.0 << "100.0";
    QTest::newRow("zero") << 0.0 << "0.0";
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("fraction") << 1.5 << "1.5";
    QTest::newRow("shortest round trip") << 0.1 << "0.1";
    QTest::newRow("large whole") << 1048576.0 << "1048576.0";
    QTest::newRow("huge") << 1e16 << "1e+16";
    QTest::newRow("tiny") << 0.00001 << "1e-05";
}

void TestBKHError::shortestDoubleText()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(::shortestDoubleText(value), expected);
}

QTEST_GUILESS_MAIN(TestBKHError)
#include "tst_BKHError.moc"
