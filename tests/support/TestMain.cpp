// The main of every test executable: owns a QCoreApplication so that Qt event loops,
// queued connections and QSignalSpy work inside tests.
#include <QCoreApplication>

#include <gmock/gmock.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv)
{
    // Tests must never depend on the process locale; run them under a non-English one so
    // that any accidental dependency shows.
    ::setenv("LC_ALL", "de_DE.UTF-8", 0);
    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Callers parked on objects a test destroyed go on from the event loop and end; run what
    // is posted so that nothing a test started is still suspended when the process exits.
    for (int round = 0; round < 10; ++round)
        QCoreApplication::processEvents();
    return status;
}
