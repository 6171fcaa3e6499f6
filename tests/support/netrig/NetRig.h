#pragma once

// Two hosts for network tests: "server" and "tv", each a network namespace of its own
// (names unique per test process), joined by a veth pair named like Ethernet ("eth1" on
// both sides) that carries private IPv4, IPv6 unique-local and fixed link-local addresses
// and an IPv4 multicast route. Duplicate-address detection is off, so every address is
// usable at once. Traffic never leaves the two namespaces. Everything is removed when the
// rig goes away (a crashed test's leftovers are removed by the next rig of any process).
//
// Needs root and the `ip` program; tests check NetRig::unavailableReason() first (or derive
// from NetRigTest, which skips with that reason) and carry the CTest label "netrig".

#include "tests/support/MediaFixtures.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace corvane::test {

// secondTV exists only after NetRig::addSecondTV().
enum class NetHost { server, tv, secondTV };

// One host's side of the shared link.
struct NetHostInfo {
    QString namespaceName;
    QString interfaceName; // "eth1"
    QString ipv4;          // 10.203.0.1 (server) / 10.203.0.2 (tv), prefix 24
    QString ipv6;          // fd63:7276::1 / fd63:7276::2, prefix 64
    QString linkLocal;     // fe80::1%eth1 / fe80::2%eth1, prefix 64
};

class NetRig {
public:
    // Empty when rigs can be made here; otherwise why not (for GTEST_SKIP).
    static QString unavailableReason();

    NetRig();  // throws std::runtime_error when the hosts cannot be made
    ~NetRig(); // kills what runs inside, removes both namespaces
    NetRig(const NetRig&) = delete;
    NetRig& operator=(const NetRig&) = delete;

    const NetHostInfo& host(NetHost which) const;
    const NetHostInfo& server() const { return host(NetHost::server); }
    const NetHostInfo& tv() const { return host(NetHost::tv); }
    const NetHostInfo& secondTV() const { return host(NetHost::secondTV); }

    // Adds a third host, "secondTV", for tests that need two TVs: a namespace on a link of its
    // own to the server (the server's side "eth2" with 10.203.1.1/24 and fd63:7276:1::1/64;
    // its side "eth1" with 10.203.1.2/24 and fd63:7276:1::2/64, no link-local address), routed
    // through the server, so it reaches the server's addresses on the first link as a second
    // TV on the local network would. It hears no multicast of the first link.
    void addSecondTV();

    // Runs `ip -n <namespace> <arguments>`; throws std::runtime_error with ip's complaint.
    void ip(NetHost which, const QStringList& arguments) const;
    // Runs several ip commands in one go inside a host, one a line ("address add
    // 192.168.50.2/24 dev wlp2s0"); throws like ip().
    void ipBatch(NetHost which, const QStringList& commands) const;
    // Adds a veth pair with both ends inside `which`, both up (so both are running), with no
    // automatic link-local address. Use it to give a host more interfaces of chosen names.
    void addLinkPair(NetHost which, const QString& name, const QString& peerName) const;
    // Adds an address ("192.168.50.2/24", "2001:db8:1::1/64", "fe80::7/64") without DAD.
    void addAddress(NetHost which, const QString& interfaceName, const QString& addressWithPrefix) const;
    // Waits until no IPv6 address of the host is tentative and every up link's running flag
    // follows its carrier; throws after a few seconds.
    void waitForAddresses(NetHost which) const;

    // Drops (or, with `reset`, refuses with a TCP reset) the host's incoming TCP connections to
    // these ports ("8080" or "8080, 8443") from now until the rig goes; throws
    // std::runtime_error with nft's complaint.
    void blockIncoming(NetHost which, const QString& ports, bool reset) const;

    // Runs a program inside a host (`ip netns exec`) to completion.
    ProcessResult run(NetHost which, const QString& program, const QStringList& arguments,
                      int timeoutMs = 60000) const;
    // Starts a program inside a host and returns as soon as it runs there (or has already
    // ended). It is killed when the rig goes away at the latest.
    std::unique_ptr<QProcess> start(NetHost which, const QString& program, const QStringList& arguments) const;

    // Runs `function` on a new thread that joined the host's network namespace (sockets,
    // getifaddrs and interface-name lookups there see that host). Exceptions travel through
    // the future. The thread ends with the function.
    template <typename Function>
    auto startInside(NetHost which, Function function) const -> std::future<std::invoke_result_t<Function>>
    {
        return std::async(std::launch::async, [name = host(which).namespaceName, function = std::move(function)]() mutable {
            enterNamespace(name);
            return function();
        });
    }
    // The same, waiting for the result.
    template <typename Function>
    auto inside(NetHost which, Function function) const -> std::invoke_result_t<Function>
    {
        return startInside(which, std::move(function)).get();
    }

    // Moves the calling thread into a namespace made by a rig; throws on failure.
    static void enterNamespace(const QString& namespaceName);

    // Moves the calling thread into a host for its lifetime and back into the namespace it
    // was in before: threads started meanwhile (and the sockets they open) belong to the
    // host, so an object made inside runs its workers there.
    class ScopedHost {
    public:
        ScopedHost(const NetRig& rig, NetHost which);
        ~ScopedHost(); // returns the thread to where it was; aborts if it cannot
        ScopedHost(const ScopedHost&) = delete;
        ScopedHost& operator=(const ScopedHost&) = delete;

    private:
        int m_previous = -1; // the namespace the thread came from
    };

private:
    void build();
    void tearDown() noexcept;

    NetHostInfo m_hosts[3];
    bool m_made[3] = {false, false, false};
};

// A fixture that skips with the reason when rigs cannot be made, and otherwise gives each
// test a fresh rig.
class NetRigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override { rig.reset(); }

    std::unique_ptr<NetRig> rig;
};

} // namespace corvane::test
