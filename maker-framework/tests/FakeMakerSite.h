#pragma once

// The fake maker service with its own certificate authority, and the HTTP configuration
// that sends the framework's requests to it. One per test suite.

#include "maker-framework/VossikHTTPClient.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/fake-maker/FakeMakerService.h"
#include "tests/support/fake-maker/TestCertificateAuthority.h"

#include <memory>

namespace vossik::test {

class FakeMakerSite {
public:
    FakeMakerSite()
        : m_authority(m_folder.path(), QStringLiteral("maker"))
        , m_issued(m_authority.issue(QStringLiteral("service"), {VossikHTTPClient::serviceHost()}))
        , m_service(m_issued.certificate, m_issued.key)
    {
    }

    corvane::test::FakeMakerService& service() { return m_service; }

    VossikHTTPConfiguration configuration() const
    {
        VossikHTTPConfiguration c;
        c.connectTo = {m_service.connectTo(VossikHTTPClient::serviceHost())};
        c.certificateAuthorities = m_authority.certificatePath();
        c.useEnvironmentProxy = false;
        return c;
    }

    // A client whose requests reach this site (which must outlive it).
    std::shared_ptr<VossikHTTPClient> client() const
    {
        return std::make_shared<VossikHTTPClient>([this] { return configuration(); });
    }

private:
    corvane::test::TemporaryFolder m_folder;
    corvane::test::TestCertificateAuthority m_authority;
    corvane::test::TestCertificateAuthority::Issued m_issued;
    corvane::test::FakeMakerService m_service;
};

} // namespace vossik::test
