#include "secrets/dbpassword.h"
#include "secrets/secretstore.h"
#include "store/databaseurl.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace sentrok;

class TestDbPassword : public QObject {
    Q_OBJECT
private slots:
    void storedPasswordJoinsTheUrl_data();
    void storedPasswordJoinsTheUrl();
};

// One password kept, for sentrok at db.example.org:5433/team.
void TestDbPassword::storedPasswordJoinsTheUrl_data()
{
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("pgpassword");  // "-": not set
    QTest::addColumn<QString>("password");    // the password the URL ends up with
    QTest::newRow("the login it was kept for") << "postgresql://sentrok@db.example.org:5433/team"
                                               << "-"
                                               << "k'ept";
    QTest::newRow("a password in the URL wins")
        << "postgresql://sentrok:given@db.example.org:5433/team"
        << "-"
        << "given";
    QTest::newRow("PGPASSWORD wins") << "postgresql://sentrok@db.example.org:5433/team"
                                     << "env"
                                     << "";
    QTest::newRow("another database") << "postgresql://sentrok@db.example.org:5433/other"
                                      << "-"
                                      << "";
    QTest::newRow("another login") << "postgresql://admin@db.example.org:5433/team"
                                   << "-"
                                   << "";
    QTest::newRow("the default port is not another server")
        << "postgresql://sentrok@db.example.org/team"
        << "-"
        << "";
}

void TestDbPassword::storedPasswordJoinsTheUrl()
{
    QFETCH(QString, location);
    QFETCH(QString, pgpassword);
    QFETCH(QString, password);
    QTemporaryDir folder;
    SecretStore store(SecretStore::Place::File, folder.path());
    bool written = false;
    store.write(
        databasePasswordKey(DatabaseUrl::parse("postgresql://sentrok@db.example.org:5433/team")),
        "k'ept", [&](const QString& error, SecretStore::Place) { written = error.isEmpty(); });
    QTRY_VERIFY(written);
    if (pgpassword != "-") qputenv("PGPASSWORD", pgpassword.toUtf8());
    const QString got = withStoredPassword(location, &store, 5000);
    qunsetenv("PGPASSWORD");
    const DatabaseUrl url = DatabaseUrl::parse(got);
    QCOMPARE(url.password, password);
    // Nothing else of the URL changes.
    DatabaseUrl given = DatabaseUrl::parse(location);
    given.password = url.password;
    QCOMPARE(url.text(true), given.text(true));
}

QTEST_GUILESS_MAIN(TestDbPassword)
#include "tst_dbpassword.moc"
