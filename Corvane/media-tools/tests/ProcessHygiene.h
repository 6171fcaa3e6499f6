#pragma once

// Checks that a test leaves no child process (running or zombie) and no descriptor behind.

#include <QDir>
#include <QFile>
#include <QList>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

namespace corvane::test {

inline int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

// Every process (zombies included) whose parent is this process.
inline QList<int> childProcesses()
{
    QList<int> children;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toLatin1())
            children.append(entry.toInt());
    }
    return children;
}

// Records the descriptors at the start; at the end expects the same count and no children
// (waiting briefly for a background reaper).
class ProcessHygiene {
public:
    ProcessHygiene() : m_descriptors(openDescriptorCount()) {}
    void expectClean() const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!childProcesses().isEmpty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(childProcesses().isEmpty()) << "a child process or zombie is left";
        EXPECT_EQ(openDescriptorCount(), m_descriptors) << "a descriptor is left open";
    }

private:
    int m_descriptors;
};

} // namespace corvane::test
