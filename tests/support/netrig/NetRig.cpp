/*
 * Builds small test networks out of Linux network namespaces by driving the `ip` program, and runs
 * code and programs inside them. The constructor goes through build(), which clears leftovers,
 * makes two namespaces, joins them by a veth pair and configures both ends; addSecondTV() can
 * attach a third one to the server later. Setup commands pass through checkedIp(), which turns a
 * failure into an exception, while removal calls runIp() directly and ignores failures. Names
 * carry the process id, so a later process can tell whose namespaces are stale, and m_made records
 * which hosts tearDown() has to remove.
 */
#include "tests/support/netrig/NetRig.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if.h>
#include <netpacket/packet.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::test {
namespace {

// The process id follows this prefix, as in "cvrig-4711-1-server", and removeStaleNamespaces()
// reads it back as the second field between dashes. The prefix must therefore keep exactly one
// dash, at its end.
const QString namespacePrefix = QStringLiteral("cvrig-");

// The search runs once per process and its result is kept; an empty string means that ip was not
// found, which unavailableReason() reports.
QString ipProgram()
{
    static const QString path = [] {
        QString found = QStandardPaths::findExecutable(QStringLiteral("ip"));
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        return found;
    }();
    return path;
}

// Leaves judging the exit code to the caller. When a batch cannot be started or times out, the
// result goes back as constructed, with no output filled in.
ProcessResult runIp(const QStringList& arguments, const QByteArray& input = {})
{
    if (input.isEmpty())
        return runProcess(ipProgram(), arguments, 20000);
    // Batches go through standard input.
    QProcess process;
    process.start(ipProgram(), arguments);
    ProcessResult result;
    if (!process.waitForStarted(10000))
        return result;
    process.write(input);
    // ip reads the batch until its input ends, so without this it would wait for more commands
    // until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return result;
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    // exitCode() means something only after a normal exit; a crash becomes -1, which fails the
    // callers' checks against 0.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// With a batch, `arguments` holds only the options that go before "-batch -", such as "-n
// <namespace>", and each entry of `batch` becomes one line of input. Without "-force", ip stops at
// the first line that fails, so the lines before it stay in effect when this throws.
void checkedIp(const QStringList& arguments, const QStringList& batch = {})
{
    const QByteArray input = batch.isEmpty() ? QByteArray() : batch.join(u'\n').toUtf8() + '\n';
    const ProcessResult result = runIp(batch.isEmpty() ? arguments : arguments + QStringList{QStringLiteral("-batch"), QStringLiteral("-")}, input);
    if (result.exitCode != 0)
        throw std::runtime_error("ip " + arguments.join(u' ').toStdString() + (batch.isEmpty() ? "" : " [" + batch.join(QStringLiteral("; ")).toStdString() + "]")
                                 + ": " + result.standardError.trimmed().toStdString());
}

// Whether a process lives in the network namespace bound at /run/netns/<name>.
bool runsInside(pid_t pid, const QString& name)
{
    // The bind mount and the process's ns/net entry lead to the same device and inode when they
    // are the same namespace. A failing stat, for instance because the process has just gone,
    // counts as not inside.
    struct stat target {};
    struct stat own {};
    return ::stat(QStringLiteral("/run/netns/%1").arg(name).toUtf8().constData(), &target) == 0
        && ::stat(QStringLiteral("/proc/%1/ns/net").arg(pid).toUtf8().constData(), &own) == 0
        && own.st_dev == target.st_dev && own.st_ino == target.st_ino;
}

// Whether a child has ended, without collecting it: QProcess still reports its end.
bool hasEnded(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // The entry disappears once a process has been collected, so a file that cannot be opened
    // means it has ended.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // "pid (name) state ...": the name may hold spaces and parentheses.
    const QByteArray line = stat.readAll();
    // Searching from the end finds the parenthesis that closes the name: in "42 (a) b) Z 1" it is
    // the one before " Z". Two characters further is the state, where Z is a process that has
    // ended but was not waited for.
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// Kills whatever still runs in a namespace of ours (never this process).
void killProcessesInside(const QString& name)
{
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : processes) {
        bool ok = false;
        const pid_t pid = pid_t(entry.toInt(&ok));
        // Entries of /proc that are not numbers, such as "sys", leave `ok` false and are passed
        // over.
        if (ok && pid != ::getpid() && runsInside(pid, name))
            ::kill(pid, SIGKILL);
    }
}

void removeNamespaces(const QStringList& names) noexcept
{
    // This runs from the destructor and while another exception is being handled, so no exception
    // may get out.
    try {
        QStringList commands;
        for (const QString& name : names) {
            // Deleting only takes the name away: a process still inside would keep the namespace
            // and its interfaces alive, so it is killed first.
            killProcessesInside(name);
            commands << QStringLiteral("netns delete ") + name;
        }
        // "-force" goes on past a namespace that is already gone.
        if (!commands.isEmpty())
            runIp({QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-")}, commands.join(u'\n').toUtf8() + '\n');
    } catch (...) {
    }
}

// Namespaces left by rigs of processes that died before they could clean up.
void removeStaleNamespaces()
{
    const QStringList names = QDir(QStringLiteral("/run/netns")).entryList({namespacePrefix + u'*'}, QDir::Files | QDir::System);
    QStringList stale;
    for (const QString& name : names) {
        bool ok = false;
        // For "cvrig-4711-2-tv" this field is "4711", the process that made the rig.
        const pid_t owner = pid_t(name.section(u'-', 1, 1).toInt(&ok));
        // Signal 0 delivers nothing and only asks whether the pid exists. Only ESRCH proves that
        // the owner is gone; EPERM, for one, would mean that it lives under another user.
        // Namespaces of this process are left alone, since another rig here may be using them.
        if (ok && owner > 0 && owner != ::getpid() && ::kill(owner, 0) == -1 && errno == ESRCH)
            stale << name;
    }
    removeNamespaces(stale);
}

void writeFile(const char* path, const char* text)
{
    // Without O_CREAT, a setting the kernel does not have is an error instead of a new file.
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot open ") + path + ": " + std::strerror(errno));
    const ssize_t written = ::write(fd, text, std::strlen(text));
    ::close(fd);
    if (written != ssize_t(std::strlen(text)))
        throw std::runtime_error(std::string("cannot write ") + path);
}

} // namespace

QString NetRig::unavailableReason()
{
    // Worked out once per process, so the probe below is not repeated for every test.
    static const QString reason = []() -> QString {
        if (::geteuid() != 0)
            return QStringLiteral("network namespaces need root; run the \"netrig\" tests as root");
        if (ipProgram().isEmpty())
            return QStringLiteral("the ip program (iproute2) is not installed");
        // Root alone may not be enough, in a container for example, so a namespace is really made
        // and deleted. Its name has the process id in the usual place, so removeStaleNamespaces()
        // also clears a probe left behind by a process that died.
        const QString probe = namespacePrefix + QString::number(::getpid()) + QStringLiteral("-probe");
        const ProcessResult made = runIp({QStringLiteral("netns"), QStringLiteral("add"), probe});
        if (made.exitCode != 0)
            return QStringLiteral("cannot make network namespaces here: ") + QString::fromUtf8(made.standardError.trimmed());
        runIp({QStringLiteral("netns"), QStringLiteral("delete"), probe});
        return {};
    }();
    return reason;
}

NetRig::NetRig()
{
    // Keeps the names of several rigs in one process apart: the first gets "cvrig-4711-1-server"
    // and "cvrig-4711-1-tv", the next one "cvrig-4711-2-...".
    static std::atomic<int> counter{0};
    const QString base = namespacePrefix + QString::number(::getpid()) + u'-' + QString::number(++counter);
    m_hosts[0] = {base + QStringLiteral("-server"), QStringLiteral("eth1"), QStringLiteral("10.203.0.1"),
                  QStringLiteral("fd63:7276::1"), QStringLiteral("fe80::1%eth1")};
    m_hosts[1] = {base + QStringLiteral("-tv"), QStringLiteral("eth1"), QStringLiteral("10.203.0.2"),
                  QStringLiteral("fd63:7276::2"), QStringLiteral("fe80::2%eth1")};
    try {
        build();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever build()
        // made so far is removed here.
        tearDown();
        throw;
    }
}

NetRig::~NetRig()
{
    tearDown();
}

void NetRig::build()
{
    removeStaleNamespaces();
    // Set before the command runs, because the batch can fail after making the first namespace,
    // which tearDown() must then still remove.
    m_made[0] = m_made[1] = true; // removal goes past a namespace that was never made
    checkedIp({}, {QStringLiteral("netns add ") + m_hosts[0].namespaceName, QStringLiteral("netns add ") + m_hosts[1].namespaceName});
    // This has to come before the links are made, since an interface copies the "default" values
    // when it is created. The writes go through inside() because /proc/sys/net shows the settings
    // of the calling thread's namespace.
    for (int i = 0; i < 2; ++i) {
        // New interfaces of this host skip duplicate-address detection, so addresses are
        // usable at once (a tentative address cannot be bound), and get no automatic
        // link-local address: tests choose every address themselves.
        inside(NetHost(i), [] {
            writeFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
            writeFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
            writeFile("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1");
        });
    }

    // Each end is created directly in its own namespace, so the two interfaces called eth1 never
    // meet in one.
    checkedIp({QStringLiteral("link"), QStringLiteral("add"), m_hosts[0].interfaceName, QStringLiteral("netns"),
               m_hosts[0].namespaceName, QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
               QStringLiteral("name"), m_hosts[1].interfaceName, QStringLiteral("netns"), m_hosts[1].namespaceName});
    for (int i = 0; i < 2; ++i) {
        const NetHostInfo& info = m_hosts[i];
        const QString device = QStringLiteral(" dev ") + info.interfaceName;
        // The stored link-local address carries its zone; section() cuts "fe80::1%eth1" down to
        // "fe80::1", as the device is given separately. The route comes after "link set ... up"
        // because the kernel refuses a route over a link that is down.
        ipBatch(NetHost(i), {
            QStringLiteral("link set lo up"),
            QStringLiteral("address add ") + info.ipv4 + QStringLiteral("/24") + device,
            QStringLiteral("address add ") + info.ipv6 + QStringLiteral("/64") + device + QStringLiteral(" nodad"),
            QStringLiteral("address add ") + info.linkLocal.section(u'%', 0, 0) + QStringLiteral("/64") + device + QStringLiteral(" nodad"),
            QStringLiteral("link set ") + info.interfaceName + QStringLiteral(" up"),
            // SSDP and other multicast senders need a route for the IPv4 group range.
            QStringLiteral("route add 224.0.0.0/4") + device,
        });
    }
    // A veth end has a carrier only while its peer is up too, so the wait starts once both sides
    // are configured; an earlier look could find the first side settled just before it changes
    // again.
    for (int i = 0; i < 2; ++i)
        waitForAddresses(NetHost(i));
}

void NetRig::tearDown() noexcept
{
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        if (m_made[i])
            names << m_hosts[i].namespaceName;
        // Cleared so that a second call finds nothing to remove.
        m_made[i] = false;
    }
    // The links need no removal of their own: a veth end goes with its namespace and takes its
    // peer along.
    removeNamespaces(names);
}

const NetHostInfo& NetRig::host(NetHost which) const
{
    // The enum's values are the indexes of m_hosts. Until addSecondTV() has run, the entry for
    // secondTV holds empty strings.
    return m_hosts[int(which)];
}

void NetRig::addSecondTV()
{
    NetHostInfo& info = m_hosts[int(NetHost::secondTV)];
    if (m_made[int(NetHost::secondTV)])
        return;
    // section() drops the last field, so "cvrig-4711-1-server" gives "cvrig-4711-1" and the new
    // host becomes "cvrig-4711-1-tv2".
    info = {m_hosts[0].namespaceName.section(u'-', 0, -2) + QStringLiteral("-tv2"), QStringLiteral("eth1"),
            QStringLiteral("10.203.1.2"), QStringLiteral("fd63:7276:1::2"), QString()};
    m_made[int(NetHost::secondTV)] = true;
    checkedIp({QStringLiteral("netns"), QStringLiteral("add"), info.namespaceName});
    inside(NetHost::secondTV, [] {
        writeFile("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
        writeFile("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
        writeFile("/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1");
    });
    // The server's new eth2 needs no settings of its own, as it copies the defaults that build()
    // wrote in that namespace.
    checkedIp({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("eth2"), QStringLiteral("netns"),
               m_hosts[0].namespaceName, QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
               QStringLiteral("name"), info.interfaceName, QStringLiteral("netns"), info.namespaceName});
    ipBatch(NetHost::server, {
        QStringLiteral("address add 10.203.1.1/24 dev eth2"),
        QStringLiteral("address add fd63:7276:1::1/64 dev eth2 nodad"),
        QStringLiteral("link set eth2 up"),
    });
    const QString device = QStringLiteral(" dev ") + info.interfaceName;
    ipBatch(NetHost::secondTV, {
        QStringLiteral("link set lo up"),
        QStringLiteral("address add ") + info.ipv4 + QStringLiteral("/24") + device,
        QStringLiteral("address add ") + info.ipv6 + QStringLiteral("/64") + device + QStringLiteral(" nodad"),
        QStringLiteral("link set ") + info.interfaceName + QStringLiteral(" up"),
        QStringLiteral("route add default via 10.203.1.1") + device,
        QStringLiteral("route add default via fd63:7276:1::1") + device,
    });
    waitForAddresses(NetHost::server);
    waitForAddresses(NetHost::secondTV);
}

void NetRig::ip(NetHost which, const QStringList& arguments) const
{
    checkedIp(QStringList{QStringLiteral("-n"), host(which).namespaceName} + arguments);
}

void NetRig::ipBatch(NetHost which, const QStringList& commands) const
{
    checkedIp({QStringLiteral("-n"), host(which).namespaceName}, commands);
}

void NetRig::addLinkPair(NetHost which, const QString& name, const QString& peerName) const
{
    ipBatch(which, {QStringLiteral("link add %1 type veth peer name %2").arg(name, peerName),
                    QStringLiteral("link set %1 up").arg(name), QStringLiteral("link set %1 up").arg(peerName)});
}

void NetRig::addAddress(NetHost which, const QString& interfaceName, const QString& addressWithPrefix) const
{
    QStringList arguments{QStringLiteral("address"), QStringLiteral("add"), addressWithPrefix, QStringLiteral("dev"),
                          interfaceName};
    // A colon tells IPv6 from IPv4; the kernel's duplicate-address detection, which this flag
    // turns off, concerns IPv6 only.
    if (addressWithPrefix.contains(u':'))
        arguments << QStringLiteral("nodad");
    ip(which, arguments);
}

void NetRig::waitForAddresses(NetHost which) const
{
    // /proc/net/if_inet6: address, index, prefix length, scope, flags (hex), name.
    constexpr unsigned tentative = 0x40; // IFA_F_TENTATIVE
    // The kernel turns a carrier change into the running flag a little later (up to a second):
    // until then a link whose peer went down still reads as running, and one just set up as
    // not running. Settled is when every up link's running flag agrees with its carrier.
    const auto linksSettled = [] {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            return false;
        bool settled = true;
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            // getifaddrs() lists a link-level entry for each interface besides its addresses;
            // looking only at those checks each link once. Links that are down are not waited for.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !(entry->ifa_flags & IFF_UP))
                continue;
            // Both flags clear also counts as settled, so an up link whose peer is down does not
            // hold up the wait.
            if (bool(entry->ifa_flags & IFF_RUNNING) != bool(entry->ifa_flags & IFF_LOWER_UP))
                settled = false;
        }
        freeifaddrs(list);
        return settled;
    };
    // getifaddrs() answers for the calling thread's namespace, hence the call through inside().
    const bool settled = inside(which, [&linksSettled] {
        // 250 attempts with 20 ms between them give up after about five seconds.
        for (int attempt = 0; attempt < 250; ++attempt) {
            QFile file(QStringLiteral("/proc/net/if_inet6"));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            bool any = false;
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                // The fifth field holds the flags in hex: "c0" contains 0x40 and counts as
                // tentative, "80" does not. The empty piece after the last newline has too few
                // fields and is skipped.
                if (fields.size() >= 5 && (fields[4].toUInt(nullptr, 16) & tentative))
                    any = true;
            }
            if (!any && linksSettled())
                return true;
            QThread::msleep(20);
        }
        return false;
    });
    if (!settled)
        throw std::runtime_error("IPv6 addresses stay tentative or links unsettled in " + host(which).namespaceName.toStdString());
}

ProcessResult NetRig::run(NetHost which, const QString& program, const QStringList& arguments, int timeoutMs) const
{
    return runProcess(ipProgram(), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), host(which).namespaceName, program} + arguments,
                      timeoutMs);
}

void NetRig::blockIncoming(NetHost which, const QString& ports, bool reset) const
{
    const QString verdict = reset ? QStringLiteral("reject with tcp reset") : QStringLiteral("drop");
    // The rules travel as one argument, and `ports` is pasted between the braces, so "8080, 8443"
    // becomes "tcp dport { 8080, 8443 }". Adding a table or chain that exists already is no error,
    // so a further call appends its rule after the earlier ones; for a port named twice, the first
    // verdict holds.
    const ProcessResult nft = run(which, QStringLiteral("/usr/sbin/nft"),
        {QStringLiteral("add table inet guard; add chain inet guard in { type filter hook input priority 0; policy "
                        "accept; }; add rule inet guard in tcp dport { ") + ports + QStringLiteral(" } ") + verdict});
    if (nft.exitCode != 0)
        throw std::runtime_error("nft: " + nft.standardError.toStdString());
}

std::unique_ptr<QProcess> NetRig::start(NetHost which, const QString& program, const QStringList& arguments) const
{
    // The caller owns the process and the rig keeps no list of them: tearDown() finds what still
    // runs by its namespace.
    auto process = std::make_unique<QProcess>();
    process->setProgram(ipProgram());
    process->setArguments(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), host(which).namespaceName, program} + arguments);
    process->start();
    if (!process->waitForStarted(10000))
        throw std::runtime_error("cannot start " + program.toStdString() + " in " + host(which).namespaceName.toStdString());
    // `ip netns exec` enters the namespace and then becomes the program (same pid). Return
    // only once it is inside, so that tearing the rig down finds and ends it, or once it has
    // ended: a short program can be done before it is ever seen inside, and an ended process
    // has no namespace to look at.
    const pid_t pid = pid_t(process->processId());
    // Up to about five seconds: 500 looks, 10 ms apart.
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (runsInside(pid, host(which).namespaceName) || hasEnded(pid))
            return process;
        QThread::msleep(10);
    }
    // Throwing destroys the QProcess, whose destructor kills the child, so a program that was
    // never seen inside is not left running beyond the rig's reach.
    if (process->state() == QProcess::Running)
        throw std::runtime_error("cannot start " + program.toStdString() + " in " + host(which).namespaceName.toStdString());
    return process;
}

void NetRig::enterNamespace(const QString& namespaceName)
{
    const QByteArray path = QStringLiteral("/run/netns/%1").arg(namespaceName).toUtf8();
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + std::strerror(errno));
    // setns() moves the calling thread alone, and the descriptor is not needed afterwards.
    const int entered = ::setns(fd, CLONE_NEWNET);
    // Saved at once, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (entered != 0)
        throw std::runtime_error("cannot enter " + namespaceName.toStdString() + ": " + std::strerror(error));
}

void NetRigTest::SetUp()
{
    // Skipping returns from SetUp() and keeps the test body from running, so no test sees the null
    // `rig`.
    if (const QString why = NetRig::unavailableReason(); !why.isEmpty())
        GTEST_SKIP() << "no network rig: " << why.toStdString();
    rig = std::make_unique<NetRig>();
}

// Uses thread-self because /proc/self stands for the main thread, which may be in another
// namespace. The open descriptor also keeps the previous namespace alive until the destructor
// returns to it.
NetRig::ScopedHost::ScopedHost(const NetRig& rig, NetHost which)
    : m_previous(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
{
    if (m_previous < 0)
        throw std::runtime_error(std::string("cannot open this thread's network namespace: ") + std::strerror(errno));
    // The destructor will not run if this throws, so the descriptor is closed here. The thread has
    // not moved in that case and needs no way back.
    try {
        enterNamespace(rig.host(which).namespaceName);
    } catch (...) {
        ::close(m_previous);
        throw;
    }
}

// setns() acts on the calling thread, so the object must be destroyed on the thread that made it,
// and nested ones in reverse order.
NetRig::ScopedHost::~ScopedHost()
{
    // A test thread left inside a host that is about to be removed would run every later
    // test there: better to stop at once.
    if (::setns(m_previous, CLONE_NEWNET) != 0)
        std::abort();
    ::close(m_previous);
}

} // namespace corvane::test
