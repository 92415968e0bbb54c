#include "common/inputrules.h"
#include "store/batchsizer.h"
#include "store/database.h"
#include "store/databaseurl.h"
#include "store/lease.h"
#include "store/maintenance.h"
#include "store/parents.h"
#include "store/recording.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/pgserver.h"
#include "support/testdb.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

using namespace sentrok;
using namespace sentrok::test;

class TestDatabase : public QObject {
    Q_OBJECT
private slots:
    void newFileHasOneSettingsRowAndNoData();
    void newFileIsWalWithVersion();
    void logRowGetsCurrentTime();
    void outageDefaultsToOpen();
    void deletingHostCascades();
    void hostileTextsAreStoredAsTyped_data();
    void hostileTextsAreStoredAsTyped();
    void fieldsByNameAnyCaseOrPosition();
    void failuresCarryEngineNumber();
    void missingFileIsAnErrorAndStaysMissing();
    void notADatabaseIsAnError();
    void replacedFileOpensOnlyOnceOldConnectionsAreClosed();
    void createRefusesExistingFile();
    void reportQueryUsesHostTimeIndex();
    void mainSettings_data();
    void mainSettings();
    void windowSettingsRoundTrip();
    void dbTool();
    void dbToolInterval_data();
    void dbToolInterval();
    void checkChangesState_data();
    void checkChangesState();
    void batchesHoldTheDatabaseBriefly_data();
    void batchesHoldTheDatabaseBriefly();
    void parentRules_data();
    void parentRules();
    void dbToolParents();
    void dbToolAnnouncing_data();
    void dbToolAnnouncing();
    void confirmationStateFromRecords();
    void dbToolRefusesHosts_data();
    void dbToolRefusesHosts();
    void newerSchemaIsRefused_data();
    void newerSchemaIsRefused();
    void urlsKeepTheirPassword_data();
    void urlsKeepTheirPassword();
    void urlOptionsAreParameters();
    void preparedLeaseFileIsRefused_data();
    void preparedLeaseFileIsRefused();
    void holderNameAsGiven_data();
    void holderNameAsGiven();
};

void TestDatabase::newFileHasOneSettingsRowAndNoData()
{
    TestFolder f;
    QCOMPARE(f.scalar("select count(*) from options"), QStringLiteral("1"));
    QCOMPARE(f.scalar("select refresh_time from options"), QStringLiteral("10"));
    QCOMPARE(f.scalar("select snd_up from options"), QStringLiteral("up.wav"));
    QCOMPARE(f.scalar("select snd_down from options"), QStringLiteral("down.wav"));
    QCOMPARE(
        f.scalar(
            "select "
            "sentrok_top+sentrok_left+sentrok_width+sentrok_height+pcol1+pcol2+pcol3+pcol4+pcol5"
            "+nocon_top+nocon_left+nocon_width+nocon_height+ncol1+ncol2+ncol3 from options"),
        QStringLiteral("0"));
    for (const char* table : {"address", "log", "noconnect", "emails"})
        QCOMPARE(f.scalar(QStringLiteral("select count(*) from %1").arg(QLatin1String(table))),
                 QStringLiteral("0"));
}

void TestDatabase::newFileIsWalWithVersion()
{
    TestFolder f;
    QCOMPARE(schemaVersion(f.db()), kSchemaVersion);
    if (onPostgres()) return;  // the rest is about the file
    QCOMPARE(f.scalar("PRAGMA journal_mode"), QStringLiteral("wal"));
    QCOMPARE(f.scalar("PRAGMA foreign_keys"), QStringLiteral("1"));
}

void TestDatabase::logRowGetsCurrentTime()
{
    TestFolder f;
    const qint64 id = f.addHost("10.0.0.1", "Router");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    f.db().execute("insert into log (id_ip,time_echo,time_wait) values (?,?,?)",
                   {id, "12", "1000"});
    const QDateTime dt =
        QDateTime::fromString(f.scalar("select dt from log"), "yyyy-MM-dd HH:mm:ss");
    QVERIFY(dt.isValid());
    QVERIFY(dt >= before.addMSecs(-before.time().msec()));
    QVERIFY(dt <= QDateTime::currentDateTime().addSecs(1));
    QCOMPARE(f.scalar("select time_echo from log"), QStringLiteral("12"));
    QCOMPARE(f.scalar("select count(*) from noconnect"), QStringLiteral("0"));
}

void TestDatabase::outageDefaultsToOpen()
{
    TestFolder f;
    const qint64 id = f.addHost("10.0.0.1", "Router");
    f.db().execute("insert into noconnect (id_ip) values (?)", {id});
    QCOMPARE(f.scalar("select dt2 from noconnect"), QStringLiteral("1899-12-30 00:00:00"));
    QVERIFY(QDateTime::fromString(f.scalar("select dt1 from noconnect"), "yyyy-MM-dd HH:mm:ss")
                .isValid());
    // The open outage of a host, found by its address text.
    const QString open = f.scalar(
        "SELECT noconnect.id FROM address INNER JOIN noconnect ON address.id = noconnect.id_ip "
        "WHERE address.ip = ? AND noconnect.dt2 = ?",
        {"10.0.0.1", "1899-12-30 00:00:00"});
    QVERIFY(!open.isEmpty());
}

void TestDatabase::deletingHostCascades()
{
    TestFolder f;
    const qint64 gone = f.addHost("10.0.0.1");
    const qint64 kept = f.addHost("10.0.0.2");
    // A host reached through the deleted one stays, without a parent.
    const qint64 behind = f.addHost("10.0.0.3");
    f.db().execute("update address set parent=? where id=?", {gone, behind});
    for (qint64 id : {gone, kept}) {
        f.db().execute("insert into log (id_ip,time_echo,time_wait) values (?,'-1','1000')", {id});
        f.db().execute("insert into noconnect (id_ip) values (?)", {id});
    }
    f.db().execute("delete from address where id=?", {gone});
    QCOMPARE(f.scalar("select count(*) from log where id_ip=?", {gone}), QStringLiteral("0"));
    QCOMPARE(f.scalar("select count(*) from noconnect where id_ip=?", {gone}), QStringLiteral("0"));
    QCOMPARE(f.scalar("select count(*) from log where id_ip=?", {kept}), QStringLiteral("1"));
    QCOMPARE(f.scalar("select count(*) from noconnect where id_ip=?", {kept}), QStringLiteral("1"));
    QCOMPARE(f.scalar("select count(*) from address where id=? and parent is null", {behind}),
             QStringLiteral("1"));
}

void TestDatabase::hostileTextsAreStoredAsTyped_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("quote") << "O'Brien's router";
    QTest::newRow("injection") << "x'); delete from address; --";
    QTest::newRow("double quotes and brackets") << "\"[desc]\" #12/30/1899#";
    QTest::newRow("cyrillic") << "Сервер бухгалтерии «Главный»";
    QTest::newRow("200 characters") << QString(200, QLatin1Char('h'));
    QTest::newRow("question mark placeholder") << "? ?1 :name";
}

void TestDatabase::hostileTextsAreStoredAsTyped()
{
    QFETCH(QString, text);
    TestFolder f;
    f.addHost("10.0.0.9", "keep me");
    const qint64 id = addHost(f.db(), text, text);
    QCOMPARE(f.scalar("select ip from address where id=?", {id}), text);
    QCOMPARE(f.scalar("select [desc] from address where ip=?", {text}), text);
    QCOMPARE(f.scalar("select count(*) from address"), QStringLiteral("2"));
}

void TestDatabase::fieldsByNameAnyCaseOrPosition()
{
    TestFolder f;
    f.db().execute("insert into emails (smtp,[from],email,[desc]) values (?,?,?,?)",
                   {"mail.example.org", "a@b", "c@d", "desc"});
    Result r = f.db().execute("select smtp,[from],email,[desc] from emails");
    QVERIFY(!r.eof());
    QCOMPARE(r.field("SMTP").toString(), QStringLiteral("mail.example.org"));
    QCOMPARE(r.field("FROM").toString(), QStringLiteral("a@b"));
    QCOMPARE(r.field(2).toString(), QStringLiteral("c@d"));
    QVERIFY_THROWS_EXCEPTION(DbError, r.field("nosuch"));
    QVERIFY_THROWS_EXCEPTION(DbError, r.field(9));
    r.moveNext();
    QVERIFY(r.eof());
    QVERIFY_THROWS_EXCEPTION(DbError, r.field(0));
    QVERIFY(f.db().execute("select * from address").eof());
}

void TestDatabase::failuresCarryEngineNumber()
{
    TestFolder f;
    try {
        f.db().execute("select * from nosuchtable");
        QFAIL("no error");
    } catch (const DbError& e) {
        // SQLITE_ERROR; PostgreSQL's undefined_table.
        const QString code = onPostgres() ? QStringLiteral("42P01") : QStringLiteral("1");
        QCOMPARE(e.engineCode(), code);
        QVERIFY2(e.description().contains("nosuchtable"), qPrintable(e.description()));
        QVERIFY(e.userText().startsWith(QStringLiteral("Ошибка %1: ").arg(code)));
    }
    try {
        f.db().execute("insert into log (id_ip,time_echo,time_wait) values (?,'1','1')", {12345});
        QFAIL("no error");
    } catch (const DbError& e) {
        // The host must exist: SQLITE_CONSTRAINT_FOREIGNKEY, foreign_key_violation.
        QCOMPARE(e.engineCode(), onPostgres() ? QStringLiteral("23503") : QStringLiteral("787"));
    }
}

void TestDatabase::missingFileIsAnErrorAndStaysMissing()
{
    if (onPostgres()) {
        // A database the server does not have: an error naming it, never a new one.
        const QString url = PgServer::instance().tcpUrl("nosuchdatabase");
        try {
            Database db(url, Database::uniqueName("t"));
            QFAIL("opened a missing database");
        } catch (const DbError& e) {
            QVERIFY2(e.description().contains("nosuchdatabase"), qPrintable(e.description()));
        }
        return;
    }
    QTemporaryDir dir;
    const QString file = Database::fileIn(dir.path());
    try {
        Database db(file, Database::uniqueName("t"));
        QFAIL("opened a missing file");
    } catch (const DbError& e) {
        QCOMPARE(e.number(), dbcode::CantOpen);
        QVERIFY(e.description().contains("sentrok.mdb"));
    }
    QVERIFY(!QFile::exists(file));
}

void TestDatabase::replacedFileOpensOnlyOnceOldConnectionsAreClosed()
{
    if (onPostgres()) QSKIP("a file's own case");
    TestFolder f;
    f.addHost("10.0.0.1");
    Database a(f.dbFile(), Database::uniqueName("a"));
    Database b(f.dbFile(), Database::uniqueName("b"));
    QCOMPARE(b.execute("select ip from address").field(0).toString(), QStringLiteral("10.0.0.1"));
    // Another database is moved over the file while both connections hold the old one.
    QTemporaryDir other;
    const QString replacement = Database::fileIn(other.path());
    createDatabase(replacement);
    {
        Database r(replacement, Database::uniqueName("r"));
        addHost(r, "10.9.9.9", {});
    }
    QCOMPARE(std::rename(QFile::encodeName(replacement).constData(),
                         QFile::encodeName(f.dbFile()).constData()),
             0);
    // The first to notice closes; it opens the new file only when no connection of the program
    // still holds the old one, whose log would otherwise be shared with the new file.
    try {
        a.execute("select ip from address");
        QFAIL("opened the new file beside a connection to the old one");
    } catch (const DbError& e) {
        QVERIFY(e.isGone());
    }
    QCoreApplication::processEvents();  // b is asked to close, in its own thread
    QCOMPARE(a.execute("select ip from address").field(0).toString(), QStringLiteral("10.9.9.9"));
    QCOMPARE(b.execute("select ip from address").field(0).toString(), QStringLiteral("10.9.9.9"));
}

void TestDatabase::notADatabaseIsAnError()
{
    if (onPostgres()) QSKIP("a file's own case");
    QTemporaryDir dir;
    const QString file = Database::fileIn(dir.path());
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(QByteArray(4096, 'x'));
    out.close();
    QVERIFY_THROWS_EXCEPTION(DbError, Database(file, Database::uniqueName("t")));
}

void TestDatabase::createRefusesExistingFile()
{
    TestFolder f;
    f.addHost("10.0.0.1");
    QVERIFY_THROWS_EXCEPTION(DbError, createDatabase(f.dbFile()));
    QCOMPARE(f.scalar("select count(*) from address"), QStringLiteral("1"));
}

void TestDatabase::reportQueryUsesHostTimeIndex()
{
    if (onPostgres()) QSKIP("the plan is SQLite's");
    TestFolder f;
    Result r = f.db().execute(
        "EXPLAIN QUERY PLAN SELECT log.dt, log.time_echo FROM address INNER JOIN log ON "
        "address.id = log.id_ip WHERE address.id=? ORDER BY log.dt DESC, log.id DESC LIMIT 1500",
        {1});
    QString details;
    for (; !r.eof(); r.moveNext()) details += r.field("detail").toString() + '\n';
    QVERIFY2(details.contains("log_host_time"), qPrintable(details));
    QVERIFY2(!details.contains("TEMP B-TREE"), qPrintable(details));
}

void TestDatabase::mainSettings_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("interval");  // -1: an error is expected
    QTest::addColumn<int>("errorNumber");
    QTest::newRow("ten minutes") << "update options set refresh_time=10" << 600 << 0;
    QTest::newRow("zero") << "update options set refresh_time=0" << 0 << 0;
    QTest::newRow("fractional") << "update options set refresh_time=1.5" << 90 << 0;
    QTest::newRow("text number") << "update options set refresh_time='2'" << 120 << 0;
    QTest::newRow("no row") << "delete from options" << -1 << dbcode::Empty;
    QTest::newRow("not numeric") << "update options set refresh_time='abc'" << -1
                                 << dbcode::Mismatch;
    QTest::newRow("too large") << "update options set refresh_time=99999999" << -1
                               << dbcode::Mismatch;
}

void TestDatabase::mainSettings()
{
    QFETCH(QString, setup);
    QFETCH(int, interval);
    QFETCH(int, errorNumber);
    if (onPostgres() && QByteArray(QTest::currentDataTag()) == "fractional")
        QSKIP("the server's whole-number column rounds 1.5 as it stores it");
    TestFolder f;
    try {
        f.db().execute(setup);
    } catch (const DbError& e) {
        // A column of the server's keeps its type: such a value cannot be stored at all.
        if (onPostgres())
            QSKIP(qPrintable(QStringLiteral("refused by the column's type: ") + e.description()));
        throw;
    }
    try {
        const MainSettings s = readMainSettings(f.db());
        QCOMPARE(s.checkInterval, interval);
        QCOMPARE(s.sndUp.toString(), QStringLiteral("up.wav"));
    } catch (const DbError& e) {
        QVERIFY2(interval < 0, qPrintable(e.userText()));
        QCOMPARE(e.number(), errorNumber);
    }
}

void TestDatabase::windowSettingsRoundTrip()
{
    TestFolder f;
    WindowSettings<5> main;
    main.geometry = {1500, -60, 7170, 4830};
    main.columns = {3000, 1400, 2600, 700, 0};
    saveMainWindowSettings(f.db(), main);
    WindowSettings<3> outages;
    outages.geometry = {30, 45, 6975, 3750};
    outages.columns = {2000, 1500, 2100};
    saveOutageWindowSettings(f.db(), outages);

    const MainSettings s = readMainSettings(f.db());
    QCOMPARE(s.window.geometry.top, 1500.0);
    QCOMPARE(s.window.geometry.left, -60.0);
    QCOMPARE(s.window.geometry.height, 4830.0);
    QCOMPARE(s.window.columns, main.columns);
    const WindowSettings<3> o = readOutageWindowSettings(f.db());
    QCOMPARE(o.geometry.width, 6975.0);
    QCOMPARE(o.columns, outages.columns);
    // A NULL reads as "nothing stored".
    f.db().execute("update options set pcol2=NULL, sentrok_width=NULL");
    const MainSettings n = readMainSettings(f.db());
    QCOMPARE(n.window.columns[1], 0);
    QCOMPARE(n.window.geometry.width, 0.0);
}

void TestDatabase::dbTool()
{
    const QString tool = qEnvironmentVariable("SENTROK_BIN_DIR") + "/sentrok-db";
    if (!QFile::exists(tool)) QSKIP("sentrok-db not built beside the tests");
    QTemporaryDir dir;
    // A file, or an empty database on the server: the commands take either.
    const QString file = newDatabasePlace(dir);
    const QString missing = missingDatabasePlace(dir);
    auto run = [&](const QStringList& args) {
        QProcess p;
        p.start(tool, args);
        p.waitForFinished(10000);
        return p.exitCode();
    };
    QCOMPARE(run({"create", file}), 0);
    QCOMPARE(run({"create", file}), 1);
    QCOMPARE(run({"add-host", file, "10.0.0.1", "Роутер 'главный'"}), 0);
    QCOMPARE(run({"add-host", file, QString(65, 'a')}), 1);
    QCOMPARE(run({"add-host", missing, "10.0.0.1"}), 1);
    QVERIFY(!QFile::exists(dir.filePath("missing.mdb")));
    Database db(file, Database::uniqueName("t"));
    Result r = db.execute("select ip,[desc],vw,vn,vl,vi,color from address");
    QVERIFY(!r.eof());
    QCOMPARE(r.field("desc").toString(), QStringLiteral("Роутер 'главный'"));
    QStringList probe;
    for (int i = 2; i < 7; ++i) probe << r.field(i).toString();
    QCOMPARE(probe, QStringList({"1000", "2", "32", "255", "0"}));
}

void TestDatabase::dbToolInterval_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("interval");  // empty: no file made
    QTest::newRow("none given: the default") << QStringList() << 0 << "10";
    QTest::newRow("one minute") << QStringList({"--interval", "1"}) << 0 << "1";
    QTest::newRow("zero") << QStringList({"--interval", "0"}) << 1 << "";
    QTest::newRow("seconds beyond 32 bits") << QStringList({"--interval", "35791395"}) << 1 << "";
    QTest::newRow("the last minute that fits")
        << QStringList({"--interval", "35791394"}) << 0 << "35791394";
    // Rounded as the administration window rounds it: halves to even.
    QTest::newRow("2.5: two") << QStringList({"--interval", "2.5"}) << 0 << "2";
    QTest::newRow("1.5: two") << QStringList({"--interval", "1.5"}) << 0 << "2";
    QTest::newRow("0.5: none") << QStringList({"--interval", "0.5"}) << 1 << "";
    QTest::newRow("not a number") << QStringList({"--interval", "ten"}) << 1 << "";
    QTest::newRow("no value") << QStringList({"--interval"}) << 2 << "";
}

void TestDatabase::dbToolInterval()
{
    QFETCH(QStringList, extra);
    QFETCH(int, exitCode);
    QFETCH(QString, interval);
    const QString tool = qEnvironmentVariable("SENTROK_BIN_DIR") + "/sentrok-db";
    if (!QFile::exists(tool)) QSKIP("sentrok-db not built beside the tests");
    QTemporaryDir dir;
    const QString file = newDatabasePlace(dir);
    QProcess p;
    p.start(tool, QStringList({"create", file}) + extra);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), exitCode);
    if (!onPostgres()) QCOMPARE(QFile::exists(file), !interval.isEmpty());
    if (interval.isEmpty()) return;
    Database db(file, Database::uniqueName("t"));
    QCOMPARE(db.execute("select refresh_time from options").field(0).toString(), interval);
}

// The rule every recording path follows: a check's result text and whether an outage of its
// address is open give the change it records.
void TestDatabase::checkChangesState_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("change");
    const int none = int(Change::None), down = int(Change::Down), up = int(Change::Up);
    QTest::newRow("answered, was up") << "3" << false << none;
    QTest::newRow("answered, was down") << "3" << true << up;
    QTest::newRow("answered in 0 ms, was down") << "0" << true << up;
    QTest::newRow("the largest reply time, was down") << "2147483647" << true << up;
    QTest::newRow("no echo, was up") << "-1" << false << down;
    QTest::newRow("no echo, was down") << "-1" << true << none;
    QTest::newRow("beyond 32 bits: no reply time") << "2147483648" << false << down;
    QTest::newRow("not a number") << "abc" << false << down;
    QTest::newRow("empty") << "" << false << down;
}

void TestDatabase::checkChangesState()
{
    QFETCH(QString, result);
    QFETCH(bool, open);
    QFETCH(int, change);
    QCOMPARE(int(transition(checkFailed(result), open)), change);
}

// Background work sizes its batches to hold the database for BatchSizer::kTargetMs (20 ms): from
// the last batch's rate, at most twice as large as the last, within its bounds.
void TestDatabase::batchesHoldTheDatabaseBriefly_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("rows");  // of the batch done; its size was `first`
    QTest::addColumn<qint64>("tookMs");
    QTest::addColumn<qint64>("next");
    QTest::newRow("first below the least") << qint64(5) << qint64(0) << qint64(0) << qint64(10);
    QTest::newRow("first beyond the most")
        << qint64(5000) << qint64(0) << qint64(0) << qint64(1000);
    QTest::newRow("on target: the same") << qint64(100) << qint64(100) << qint64(20) << qint64(100);
    QTest::newRow("twice the time: half") << qint64(100) << qint64(100) << qint64(40) << qint64(50);
    QTest::newRow("a tenth of the time: only twice")
        << qint64(100) << qint64(100) << qint64(2) << qint64(200);
    QTest::newRow("no time at all: only twice")
        << qint64(100) << qint64(100) << qint64(0) << qint64(200);
    QTest::newRow("slow: never below the least")
        << qint64(100) << qint64(100) << qint64(10000) << qint64(10);
    QTest::newRow("fast: never beyond the most")
        << qint64(800) << qint64(800) << qint64(1) << qint64(1000);
    QTest::newRow("nothing done: unchanged")
        << qint64(100) << qint64(0) << qint64(500) << qint64(100);
}

void TestDatabase::batchesHoldTheDatabaseBriefly()
{
    QFETCH(qint64, first);
    QFETCH(qint64, rows);
    QFETCH(qint64, tookMs);
    QFETCH(qint64, next);
    BatchSizer batch(first, 10, 1000);
    batch.done(rows, tookMs * 1'000'000);
    QCOMPARE(batch.size(), next);
}

// Hosts 1 core, 2 branch (behind 1), 3 host (behind 2), 4 other.
void TestDatabase::parentRules_data()
{
    QTest::addColumn<qint64>("host");
    QTest::addColumn<qint64>("parent");  // 0: none
    QTest::addColumn<QString>("refusal");
    QTest::newRow("another host") << 4LL << 1LL << "";
    QTest::newRow("none") << 3LL << 0LL << "";
    QTest::newRow("itself") << 1LL << 1LL << "Хост не может зависеть от самого себя";
    QTest::newRow("a host behind it, two steps away")
        << 1LL << 3LL
        << "host[10.0.0.3] уже зависит от core[10.0.0.1]: зависимость по кругу не сохранена";
    QTest::newRow("a parent not in the database") << 2LL << 99LL << "Хоста с id 99 нет в базе";
    QTest::newRow("a host not in the database") << 99LL << 0LL << "Хоста с id 99 нет в базе";
}

void TestDatabase::parentRules()
{
    QFETCH(qint64, host);
    QFETCH(qint64, parent);
    QFETCH(QString, refusal);
    TestFolder f;
    for (const char* name : {"core", "branch", "host", "other"})
        f.addHost(QStringLiteral("10.0.0.%1").arg(f.column("select id from address").size() + 1),
                  name);
    f.db().execute("update address set parent=id-1 where id in (2,3)");
    const QStringList before = f.column("select coalesce(parent,0) from address order by id");
    const auto got =
        sentrok::setParent(f.db(), host, parent ? std::optional<qint64>(parent) : std::nullopt);
    QCOMPARE(got.value_or(QString()), refusal);
    const QString stored = f.scalar("select coalesce(parent,0) from address where id=?", {host});
    if (refusal.isEmpty())
        QCOMPARE(stored, QString::number(parent));
    else
        QCOMPARE(f.column("select coalesce(parent,0) from address order by id"), before);
}

void TestDatabase::dbToolParents()
{
    const QString tool = qEnvironmentVariable("SENTROK_BIN_DIR") + "/sentrok-db";
    if (!QFile::exists(tool)) QSKIP("sentrok-db not built beside the tests");
    QTemporaryDir dir;
    const QString file = dir.filePath("sentrok.mdb");
    QString said;
    auto run = [&](const QStringList& args) {
        QProcess p;
        p.start(tool, args);
        p.waitForFinished(10000);
        said = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    };
    QCOMPARE(run({"create", file}), 0);
    QCOMPARE(run({"add-host", file, "10.0.0.1", "Router"}), 0);
    QCOMPARE(run({"add-host", file, "10.0.0.2", "Web", "--parent", "1"}), 0);
    QCOMPARE(run({"add-host", file, "10.0.0.3", "--parent", "7"}), 1);
    QVERIFY(said.contains("Хоста с id 7 нет в базе"));
    QCOMPARE(run({"add-host", file, "10.0.0.3", "--parent", "x"}), 2);
    QCOMPARE(run({"set-parent", file, "1", "2"}), 1);
    QVERIFY(said.contains("по кругу"));
    QCOMPARE(run({"set-parent", file, "2", "none"}), 0);
    QCOMPARE(run({"set-parent", file, "1", "2"}), 0);
    Database db(file, Database::uniqueName("t"));
    QStringList rows;
    for (Result r = db.execute("select ip, coalesce(parent,0) from address order by id"); !r.eof();
         r.moveNext())
        rows << r.field(0).toString() + "<" + r.field(1).toString();
    QCOMPARE(rows, QStringList({"10.0.0.1<2", "10.0.0.2<0"}));
}

namespace {

// sentrok-db with its exit code and everything it said.
struct ToolRun {
    int exitCode = -1;
    QByteArray said;
};

ToolRun runTool(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(qEnvironmentVariable("SENTROK_BIN_DIR") + "/sentrok-db", args);
    p.waitForFinished(20000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

}  // namespace

// sentrok-db's confirmation counts and maintenance windows: each bound on both sides, and what a
// refusal leaves (nothing). Host 1 exists, with a window of its own (id 1); {} is the database.
void TestDatabase::dbToolAnnouncing_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");     // a part of what it says
    QTest::addColumn<QString>("confirm");  // the highest count afterwards
    QTest::addColumn<int>("windows");      // afterwards
    const QString from = "2026-12-09 23:00", to = "2026-12-10 01:00";
    QTest::newRow("set-confirm 0")
        << QStringList{"set-confirm", "{}", "1", "0"} << 2 << "from 1 to 100, not \"0\""
        << "1" << 1;
    QTest::newRow("set-confirm 1")
        << QStringList{"set-confirm", "{}", "1", "1"} << 0 << "after 1 failed check in a row"
        << "1" << 1;
    QTest::newRow("set-confirm 100")
        << QStringList{"set-confirm", "{}", "1", "100"} << 0 << "after 100 failed checks"
        << "100" << 1;
    QTest::newRow("set-confirm 101")
        << QStringList{"set-confirm", "{}", "1", "101"} << 2 << "not \"101\""
        << "1" << 1;
    QTest::newRow("set-confirm garbage")
        << QStringList{"set-confirm", "{}", "1", "abc"} << 2 << "not \"abc\""
        << "1" << 1;
    QTest::newRow("set-confirm, no such host")
        << QStringList{"set-confirm", "{}", "7", "3"} << 1 << "there is no host 7"
        << "1" << 1;
    QTest::newRow("add-host --confirm 101")
        << QStringList{"add-host", "{}", "192.0.2.9", "--confirm", "101"} << 2 << "not \"101\""
        << "1" << 1;
    QTest::newRow("add-host --confirm 3")
        << QStringList{"add-host", "{}", "192.0.2.9", "--confirm", "3"} << 0
        << "announced after 3 failed checks"
        << "3" << 1;
    QTest::newRow("window ending as it begins")
        << QStringList{"maintenance", "add", "{}", "--host", "1", "--from", from, "--to", from} << 1
        << "кончается раньше, чем начинается"
        << "1" << 1;
    QTest::newRow("window a minute long")
        << QStringList{"maintenance", "add", "{}",   "--host",          "1",
                       "--from",      from,  "--to", "2026-12-09 23:01"}
        << 0 << "added maintenance window 2"
        << "1" << 2;
    QTest::newRow("daily across midnight") << QStringList{"maintenance",
                                                          "add",
                                                          "{}",
                                                          "--all",
                                                          "--from",
                                                          from,
                                                          "--to",
                                                          to,
                                                          "--daily",
                                                          "--comment",
                                                          "резервное копирование"}
                                           << 0 << "added maintenance window 2"
                                           << "1" << 2;
    QTest::newRow("daily longer than a day")
        << QStringList{"maintenance",      "add",    "{}", "--all", "--from", from, "--to",
                       "2026-12-11 01:00", "--daily"}
        << 1 << "длиннее периода"
        << "1" << 1;
    QTest::newRow("both --host and --all")
        << QStringList{"maintenance", "add",    "{}", "--host", "1",
                       "--all",       "--from", from, "--to",   to}
        << 2 << "either --host ID or --all"
        << "1" << 1;
    QTest::newRow("neither --host nor --all")
        << QStringList{"maintenance", "add", "{}", "--from", from, "--to", to} << 2
        << "either --host ID or --all"
        << "1" << 1;
    QTest::newRow("a time with seconds")
        << QStringList{"maintenance", "add", "{}", "--all", "--from", from + ":00", "--to", to} << 2
        << "YYYY-MM-DD HH:MM"
        << "1" << 1;
    QTest::newRow("--with-children with --all")
        << QStringList{"maintenance", "add", "{}",   "--all", "--with-children",
                       "--from",      from,  "--to", to}
        << 2 << "--with-children goes with --host"
        << "1" << 1;
    QTest::newRow("both --daily and --weekly")
        << QStringList{"maintenance", "add",  "{}", "--all",   "--from",
                       from,          "--to", to,   "--daily", "--weekly"}
        << 2 << "not both"
        << "1" << 1;
    QTest::newRow("no end") << QStringList{"maintenance", "add", "{}", "--all", "--from", from} << 2
                            << "wants --from and --to"
                            << "1" << 1;
    QTest::newRow("remove, not an id")
        << QStringList{"maintenance", "remove", "{}", "x"} << 2 << "wants a window id"
        << "1" << 1;
    QTest::newRow("set-confirm, not a host id")
        << QStringList{"set-confirm", "{}", "0", "3"} << 2 << "wants a host id"
        << "1" << 1;
    QTest::newRow("no such host") << QStringList{"maintenance",     "add",    "{}", "--host", "7",
                                                 "--with-children", "--from", from, "--to",   to}
                                  << 1 << "there is no host 7"
                                  << "1" << 1;
    QTest::newRow("list") << QStringList{"maintenance", "list", "{}"} << 0
                          << "1\thost 1 with children\t2026-12-09 23:00\t2026-12-10 01:00\tweekly"
                          << "1" << 1;
    QTest::newRow("remove") << QStringList{"maintenance", "remove", "{}", "1"} << 0
                            << "removed maintenance window 1"
                            << "1" << 0;
    QTest::newRow("remove, no such window")
        << QStringList{"maintenance", "remove", "{}", "2"} << 1 << "no maintenance window 2"
        << "1" << 1;
}

void TestDatabase::dbToolAnnouncing()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, confirm);
    QFETCH(int, windows);
    if (!QFile::exists(qEnvironmentVariable("SENTROK_BIN_DIR") + "/sentrok-db"))
        QSKIP("sentrok-db not built beside the tests");
    TestFolder f;
    const qint64 host = f.addHost("192.0.2.1", "Router");
    addMaintenanceWindow(f.db(), {.hostId = host,
                                  .withChildren = true,
                                  .from = QDateTime(QDate(2026, 12, 9), QTime(23, 0)),
                                  .to = QDateTime(QDate(2026, 12, 10), QTime(1, 0)),
                                  .repeat = Repeat::Weekly});
    args.replace(args.indexOf("{}"), f.dbFile());
    const ToolRun run = runTool(args);
    QVERIFY2(QString::fromUtf8(run.said).contains(said), run.said.constData());
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(f.scalar("select max(confirm) from address"), confirm);
    QCOMPARE(f.scalar("select count(*) from maintenance"), QString::number(windows));
}

// How far an open outage's announcement came is read back from what was recorded: its failed
// checks since it opened, and the last change announced for it.
void TestDatabase::confirmationStateFromRecords()
{
    TestFolder f;
    const qint64 host = f.addHost("192.0.2.1", "Router");
    QVERIFY(setConfirm(f.db(), host, 3));
    QVERIFY(!setConfirm(f.db(), host + 1, 3));
    QVERIFY(confirmationStates(f.db()).isEmpty());
    const auto check = [&](const QString& when, int echo) {
        f.db().execute("insert into log (id_ip,time_echo,time_wait,dt) values (?,?,'1000',?)",
                       {host, echo, when});
    };
    check("2026-12-09 09:00:00", 5);  // before the outage
    f.db().execute("insert into noconnect (id_ip,dt1) values (?,'2026-12-09 10:00:00')", {host});
    check("2026-12-09 10:00:00", -1);
    check("2026-12-09 10:10:00", -1);
    ConfirmationState s = confirmationStates(f.db()).value("192.0.2.1");
    QCOMPARE(s.hostId, host);
    QCOMPARE(s.confirm, 3);
    QCOMPARE(s.failures, 2);
    QVERIFY(!s.announced && !s.quiet);
    const auto event = [&](const QVariant& maintenance) {
        f.db().execute(
            "insert into events (id_ip,kind,dt,maintenance) values "
            "(?,'down','2026-12-09 10:20:00',?)",
            {host, maintenance});
    };
    event(QStringLiteral("работы"));
    s = confirmationStates(f.db()).value("192.0.2.1");
    QVERIFY(!s.announced && s.quiet);
    event(QVariant());
    s = confirmationStates(f.db()).value("192.0.2.1");
    QVERIFY(s.announced && !s.quiet);
}

void TestDatabase::dbToolRefusesHosts_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("words");
    QTest::newRow("number 999") << QStringList{"999.1.1.1"} << kBadIPv4;
    QTest::newRow("escape in the description")
        << QStringList{"10.0.0.1", "a\x1b]0;owned\x07b"} << kControlInDesc;
}

void TestDatabase::dbToolRefusesHosts()
{
    QFETCH(QStringList, args);
    QFETCH(QString, words);
    TestFolder f;
    const ToolRun run = runTool(QStringList{"add-host", f.dbFile()} + args);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(QString::fromUtf8(run.said).contains(words + "; nothing added"), run.said.constData());
    QVERIFY(!run.said.contains('\x1b') && !run.said.contains('\x07'));
    QCOMPARE(f.scalar("select count(*) from address"), QStringLiteral("0"));
}

// A database made by a newer Sentrok: every command refuses it in one sentence and changes nothing.
void TestDatabase::newerSchemaIsRefused_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::newRow("upgrade") << QStringList{"upgrade"};
    QTest::newRow("add-host") << QStringList{"add-host", "", "10.0.0.1"};
    QTest::newRow("mail") << QStringList{"mail", "", "--port", "2525"};
    QTest::newRow("availability") << QStringList{"availability"};
    QTest::newRow("set-parent") << QStringList{"set-parent", "", "1", "none"};
}

void TestDatabase::newerSchemaIsRefused()
{
    QFETCH(QStringList, command);
    TestFolder f;
    setSchemaVersion(f.db(), kSchemaVersion + 1);
    if (command.size() == 1) command << "";
    command[1] = f.dbFile();
    const ToolRun run = runTool(command);
    QCOMPARE(run.exitCode, 1);
    const QString sentence =
        QStringLiteral("(версия схемы %1), а эта программа знает версии не выше %2")
            .arg(kSchemaVersion + 1)
            .arg(kSchemaVersion);
    QVERIFY2(QString::fromUtf8(run.said).contains(sentence), run.said.constData());
    QCOMPARE(QString::fromUtf8(run.said).count(u'\n'), 1);
    QCOMPARE(f.scalar("select count(*) from address"), QStringLiteral("0"));
    QCOMPARE(f.scalar("select port from emails"), QString());
    // The same for any connection of the programs.
    QVERIFY_THROWS_EXCEPTION(DbError, Database(f.dbFile(), Database::uniqueName("t")));
    // One version down is this program's own.
    setSchemaVersion(f.db(), kSchemaVersion);
    QCOMPARE(runTool({"upgrade", f.dbFile()}).exitCode, 0);
}

// What the user is shown of a URL, whether it could be understood or not: never the password.
void TestDatabase::urlsKeepTheirPassword_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("shown");  // describe(), or the words of the refusal
    QTest::newRow("password in the authority") << "postgresql://u:S3cret@db.example.org:5433/team"
                                               << "postgresql://u:***@db.example.org:5433/team";
    QTest::newRow("password in the query")
        << "postgresql://u@db.example.org/team?password=S3cret&sslmode=require"
        << "postgresql://u:***@db.example.org/team?sslmode=require";
    QTest::newRow("bad port") << "postgresql://u:S3cret@db.example.org:abc/team"
                              << "u:***@db.example.org:abc";
    QTest::newRow("no database name") << "postgresql://u:S3cret@db.example.org/"
                                      << "не указано имя базы данных";
    QTest::newRow("bad escape in the password") << "postgresql://u:S3%zzcret@db.example.org/team"
                                                << "u:***@";
    QTest::newRow("raw @ and / in the password") << "postgresql://u:S3/c@ret@db/team?x=1"
                                                 << "u:***@db/team";
    QTest::newRow("port in the query not a number") << "postgresql://u:S3cret@db/team?port=x"
                                                    << "от 1 до 65535";
    QTest::newRow("option that is no libpq word") << "postgresql://u:S3cret@db/team?Bad-Key=1"
                                                  << "не имя параметра";
    QTest::newRow("option value the driver would split")
        << "postgresql://u:S3cret@db/team?application_name=a%3Bdbname%3Dother"
        << "не может содержать «;»";
}

void TestDatabase::urlsKeepTheirPassword()
{
    QFETCH(QString, url);
    QFETCH(QString, shown);
    if (onPostgres()) QSKIP("no server needed");
    QString said;
    try {
        said = DatabaseUrl::parse(url).describe();
        QCOMPARE(said, shown);
    } catch (const DbError& e) {
        said = e.userText();
        QVERIFY2(said.contains(shown), qPrintable(said));
    }
    QVERIFY2(!said.contains("S3") && !said.contains("cret"), qPrintable(said));
}

// A value with blanks reaches the server whole, as one parameter; it names no other database.
void TestDatabase::urlOptionsAreParameters()
{
    if (!onPostgres()) QSKIP("the server's own case");
    TestFolder f;
    const QString url = f.dbFile() + "&application_name=a%20dbname%3Dpostgres%20it%27s%5C";
    Database db(url, Database::uniqueName("t"));
    QCOMPARE(db.execute("select current_database()").field(0).toString(),
             DatabaseUrl::parse(url).name);
    QCOMPARE(db.execute("select current_setting('application_name')").field(0).toString(),
             QStringLiteral("a dbname=postgres it's\\"));
}

// The lease: a lease file beside the database that someone else has prepared is never written
// through, and refusing it is said in words; the holder's name reaches the others as given.
void TestDatabase::preparedLeaseFileIsRefused_data()
{
    QTest::addColumn<QString>("prepared");
    QTest::addColumn<QString>("words");
    QTest::newRow("link to a file of the user") << "symlink"
                                                << "символическая ссылка";
    QTest::newRow("link to nowhere") << "dangling"
                                     << "символическая ссылка";
    QTest::newRow("hard link to a file of the user") << "hardlink"
                                                     << "жёсткие ссылки";
    QTest::newRow("folder") << "folder"
                            << "каталог";
    QTest::newRow("named pipe") << "fifo"
                                << "не обычный файл";
}

void TestDatabase::preparedLeaseFileIsRefused()
{
    QFETCH(QString, prepared);
    QFETCH(QString, words);
    if (onPostgres()) QSKIP("a file's own case");
    TestFolder f;
    const QByteArray path = QFile::encodeName(f.dbFile() + ".monitor");
    const QString victim = f.path() + "/victim.txt", nowhere = f.path() + "/made-by-the-lease";
    QFile v(victim);
    QVERIFY(v.open(QIODevice::WriteOnly) && v.write("precious") == 8);
    v.close();
    const QByteArray to = QFile::encodeName(prepared == "dangling" ? nowhere : victim);
    if (prepared == "symlink" || prepared == "dangling")
        QCOMPARE(::symlink(to.constData(), path.constData()), 0);
    if (prepared == "hardlink") QCOMPARE(::link(to.constData(), path.constData()), 0);
    if (prepared == "folder") QCOMPARE(::mkdir(path.constData(), 0755), 0);
    if (prepared == "fifo") QCOMPARE(::mkfifo(path.constData(), 0644), 0);

    const std::unique_ptr<Lease> lease = Lease::of(f.db());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            lease->tryAcquire("me");
            QFAIL("a prepared lease file was taken");
        } catch (const DbError& e) {
            QVERIFY2(e.description().contains(QFile::decodeName(path)) &&
                         e.description().contains(words),
                     qPrintable(e.description()));
        }
    }
    QVERIFY(lease->holder().isEmpty());
    QFile check(victim);
    QVERIFY(check.open(QIODevice::ReadOnly));
    QCOMPARE(check.readAll(), QByteArray("precious"));
    QVERIFY(!QFile::exists(nowhere));
    // Tried again once the path is cleared: taken, and named to the others.
    if (prepared == "folder")
        QCOMPARE(::rmdir(path.constData()), 0);
    else
        QCOMPARE(::unlink(path.constData()), 0);
    QVERIFY(lease->tryAcquire("me"));
    Database other(f.dbFile(), "other");
    const std::unique_ptr<Lease> second = Lease::of(other);
    QVERIFY(!second->tryAcquire("other"));
    QCOMPARE(second->holder(), QStringLiteral("me"));
}

void TestDatabase::holderNameAsGiven_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");  // "*": the name itself
    QTest::newRow("Cyrillic") << "sentrok-monitor на vm, pid 4242"
                              << "*";
    QTest::newRow("percent sign") << "100% sentrok на vm"
                                  << "*";
    QTest::newRow("escape sequence") << "x\x1b[2Jy на vm"
                                     << "x\\x1b[2Jy на vm";
    // The server keeps 63 bytes: the name is cut between characters, never inside one.
    QTest::newRow("longer than the server keeps")
        << "sentrok-monitor на " + QString(60, u'ж') << "cut";
}

void TestDatabase::holderNameAsGiven()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    TestFolder f;
    const std::unique_ptr<Lease> mine = Lease::of(f.db());
    QVERIFY(mine->tryAcquire(name));
    Database other(f.dbFile(), "other");
    const std::unique_ptr<Lease> theirs = Lease::of(other);
    QVERIFY(!theirs->tryAcquire("other"));
    const QString got = theirs->holder();
    if (shown != "cut")
        QCOMPARE(got, shown == "*" ? name : shown);
    else if (onPostgres())
        QVERIFY2(got.size() > 20 && name.startsWith(got), qPrintable(got));
    else
        QCOMPARE(got, name);
    mine->release();
    QVERIFY(theirs->holder().isEmpty());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestDatabase tests;
    return runOnBothEngines(&tests, argc, argv);
}
#include "tst_database.moc"
