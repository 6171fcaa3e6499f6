// The model's connection check in the rig: the real server sharing a folder, the fake TV in
// the TV host, and the rows that the selection, the pairing and the server's state give; the
// report's date, the gate, and the copy through the pasteboard.

#include "Corvane/model/tests/ModelPlaybackRig.h"

#include "Corvane/model/ConnectionChecker.h"

#include <QElapsedTimer>

namespace corvane::test {
namespace {

QStringList rowsOf(const std::optional<ConnectionCheckReport>& report)
{
    QStringList rows;
    if (report) {
        for (const ConnectionCheck& check : report->checks)
            rows << check.title + u'=' + rawValue(check.status);
    }
    return rows;
}

class ModelConnectionCheckRigTest : public ModelPlaybackRigTest {
protected:
    ModelConnectionCheckRigTest() { environment.pasteboard = pasteboard; }

    // Paired with a TV at the rig's TV address whose VLC may or may not be running.
    void pairWith(VlcConnectionState state)
    {
        const QString origin = u"https://%1:8443"_s.arg(rig->tv().ipv4);
        VlcRemoteTestAccess::setSession(model->remote(), VlcSession{QUrl(origin), QString(64, u'a'), VlcKind::android,
                                                                     QString::fromLatin1(token)});
        VlcRemoteTestAccess::setConnectionState(model->remote(), state);
        VlcRemoteTestAccess::setAddress(model->remote(), origin + u'/');
    }

    std::shared_ptr<ScriptedPasteboard> pasteboard = std::make_shared<ScriptedPasteboard>();
};

TEST_F(ModelConnectionCheckRigTest, AgainstTheRealServerEveryRowPassesAndTheTVCanStillClaimTheLibrary)
{
    startTV();
    pair();
    VlcRemoteTestAccess::setAddress(model->remote(), tv->httpsOrigin() + u'/');
    ASSERT_NO_FATAL_FAILURE(shareMovies({{u"clip.mp4"_s, MediaFixture::mp4IndexAtFront}}));
    select(u"clip.mp4"_s);
    model->setStatusMessage(u"before"_s);

    run(model->checkConnection());
    EXPECT_EQ(rowsOf(model->diagnostics()),
              (QStringList{u"Sharing listener=passed"_s, u"Network discovery=passed"_s, u"Shared file access=passed"_s,
                           u"Media headers=passed"_s, u"Far-offset seeking=passed"_s, u"Direct connection to TV=passed"_s,
                           u"Paired VLC service=passed"_s}));
    EXPECT_TRUE(model->showConnectionCheck());
    EXPECT_FALSE(model->checkingConnection());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->statusMessage(), u"before"_s);
    // This computer's own requests claim nothing: the TV still gets the library afterwards.
    EXPECT_EQ(model->server().sharingReceiver().address, std::nullopt);
    const ProcessResult fetched = rig->run(NetHost::tv, u"curl"_s,
        {u"-sS"_s, u"-o"_s, u"/dev/null"_s, u"-w"_s, u"%{http_code}"_s, u"-r"_s, u"0-99"_s, libraryURL(u"clip.mp4"_s)});
    EXPECT_EQ(fetched.standardOutput, "206") << fetched.standardError.toStdString();
    EXPECT_EQ(model->server().sharingReceiver().address, rig->tv().ipv4);

    // The copy: exactly the report's text, and nothing in it names the rig, the home or the file.
    model->copyDiagnostics();
    const QString text = model->diagnostics()->redactedText();
    EXPECT_EQ(pasteboard->calls, (QStringList{u"clear"_s, u"set "_s + text}));
    EXPECT_EQ(model->statusMessage(), u"Copied the connection report without media names, paths, addresses or credentials."_s);
    for (const QString& secret : {rig->tv().ipv4, rig->server().ipv4, u"fd63"_s, u"8765"_s, home.folder().path(), u"clip"_s, u"Movies"_s})
        EXPECT_FALSE(text.contains(secret)) << secret.toStdString();
}

TEST_F(ModelConnectionCheckRigTest, TheSelectionDecidesTheFileTested)
{
    home.folder().mkdir(u"Movies"_s);
    home.folder().write(u"Movies/zero.mp4"_s, {});
    ASSERT_NO_FATAL_FAILURE(shareMovies({{u"clip.mp4"_s, MediaFixture::mp4IndexAtFront}}));
    // The empty file carries an issue in its row: it is still the one tested.
    QList<LibraryRow> rows = model->rows();
    for (LibraryRow& row : rows) {
        if (row.name == u"zero.mp4"_s)
            row.issue = u"Source access will be checked when the library opens."_s;
    }
    model->setRows(rows);
    const QStringList candidate{u"Sharing listener=passed"_s, u"Network discovery=passed"_s, u"Shared file access=passed"_s,
                                u"Media headers=passed"_s, u"Far-offset seeking=passed"_s, u"Direct connection to TV=skipped"_s};
    const struct {
        QSet<QString> selection;
        QStringList rows;
    } cases[] = {
        {{}, candidate},
        {{idOf(u"Extras"_s)}, candidate},
        {{idOf(u"zero.mp4"_s)},
         {u"Sharing listener=passed"_s, u"Network discovery=passed"_s, u"Shared file access=passed"_s,
          u"Media headers=passed"_s, u"Far-offset seeking=warning"_s, u"Direct connection to TV=skipped"_s}},
    };
    for (const auto& c : cases) {
        model->setSelectedIDs(c.selection);
        run(model->checkConnection());
        EXPECT_EQ(rowsOf(model->diagnostics()), c.rows);
    }
}

TEST_F(ModelConnectionCheckRigTest, ThePairingAndTheServerDecideTheLastRows)
{
    // Not paired, no address, server stopped: the listener, and the TV row for a missing address.
    run(model->checkConnection());
    EXPECT_EQ(rowsOf(model->diagnostics()), (QStringList{u"Sharing listener=failed"_s, u"Direct connection to TV=skipped"_s}));

    // Paired, but nothing answers on the TV host: the port refuses and the pairing is offline.
    pairWith(VlcConnectionState::unavailable);
    run(model->checkConnection());
    EXPECT_EQ(rowsOf(model->diagnostics()), (QStringList{u"Sharing listener=failed"_s, u"Direct connection to TV=warning"_s,
                                                         u"Paired VLC service=warning"_s}));
    EXPECT_EQ(model->diagnostics()->checks.last().message,
              u"The saved VLC pairing is offline. Keep its sharing service on, then choose Reconnect."_s);

    // Sharing, the TV running and VLC connected.
    startTV();
    pair();
    VlcRemoteTestAccess::setAddress(model->remote(), tv->httpsOrigin() + u'/');
    ASSERT_NO_FATAL_FAILURE(shareMovies({{u"clip.mp4"_s, MediaFixture::mp4IndexAtFront}}));
    run(model->checkConnection());
    EXPECT_EQ(rowsOf(model->diagnostics()).mid(5), (QStringList{u"Direct connection to TV=passed"_s, u"Paired VLC service=passed"_s}));
    EXPECT_EQ(model->diagnostics()->checks.last().message,
              u"The paired VLC service has responded. Actual playback still needs a check on the TV."_s);
}

TEST_F(ModelConnectionCheckRigTest, TheReportIsDatedWhenTheLocalChecksEnded)
{
    ASSERT_NO_FATAL_FAILURE(shareMovies({{u"clip.mp4"_s, MediaFixture::mp4IndexAtFront}}));
    // The TV drops every packet: the direct check ends at its 3-second limit, long after the
    // local checks.
    pairWith(VlcConnectionState::unavailable);
    rig->blockIncoming(NetHost::tv, u"8443"_s, false);
    QElapsedTimer timer;
    timer.start();
    run(model->checkConnection());
    const QDateTime ended = QDateTime::currentDateTimeUtc();
    EXPECT_GE(timer.elapsed(), 3000);
    ASSERT_TRUE(model->diagnostics());
    EXPECT_LT(model->diagnostics()->checkedAt, ended.addMSecs(-500));
    EXPECT_EQ(rowsOf(model->diagnostics()).mid(5), (QStringList{u"Direct connection to TV=failed"_s, u"Paired VLC service=warning"_s}));
}

TEST_F(ModelConnectionCheckRigTest, ACheckWhileBusyOrWhileOneRunsOpensNothing)
{
    ASSERT_NO_FATAL_FAILURE(shareMovies({{u"clip.mp4"_s, MediaFixture::mp4IndexAtFront}}));
    const QString status = model->statusMessage();
    model->copyDiagnostics(); // no report yet: nothing happens
    EXPECT_EQ(pasteboard->calls, QStringList());
    EXPECT_EQ(model->statusMessage(), status);

    ASSERT_TRUE(model->beginOperation());
    run(model->checkConnection());
    EXPECT_FALSE(model->showConnectionCheck());
    EXPECT_FALSE(model->checkingConnection());
    EXPECT_FALSE(model->diagnostics());
    model->endOperation(false);

    // A TV that drops packets keeps the first check running for 3 s.
    pairWith(VlcConnectionState::unavailable);
    rig->blockIncoming(NetHost::tv, u"8443"_s, false);
    run(model->checkConnection());
    const std::optional<ConnectionCheckReport> first = model->diagnostics();
    ASSERT_TRUE(first);
    QCoro::Task<void> running = model->checkConnection();
    EXPECT_TRUE(model->checkingConnection());
    EXPECT_TRUE(model->isBusy());
    // The user closes the sheet; a second request meanwhile opens nothing and changes nothing.
    model->setShowConnectionCheck(false);
    run(model->checkConnection());
    EXPECT_FALSE(model->showConnectionCheck());
    EXPECT_EQ(model->diagnostics(), first); // the earlier report until the new one is complete
    run(std::move(running));
    EXPECT_FALSE(model->checkingConnection());
    EXPECT_FALSE(model->showConnectionCheck());
    EXPECT_NE(model->diagnostics()->checkedAt, first->checkedAt);
}

} // namespace
} // namespace corvane::test
