// A process that starts a transfer to a server that has taken the request and never answers,
// then returns from main while the transfer still runs. It prints "closed" when libcurl closes
// the transfer's connection: a transfer stopped before the process ends does, one the exit
// cuts off never does.
#include "maker-framework/CurlTransfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

int closeSocket(void*, curl_socket_t socket)
{
    static const char line[] = "closed\n";
    (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
    return ::close(socket);
}

} // namespace

int main()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;

    auto transfer = std::make_shared<vossik::CurlTransfer>();
    vossik::CurlTransferSetup setup;
    setup.request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(ntohs(address.sin_port)));
    setup.request.method = "GET";
    setup.idleTimeout = std::chrono::minutes(1);
    setup.totalTimeout = std::chrono::minutes(1);
    setup.configure = [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &closeSocket); };
    std::thread([transfer, setup] { transfer->run(setup); }).detach();

    // Once the whole request has arrived, the worker waits for an answer that never comes.
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return 2;
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd readable{peer, POLLIN, 0};
        if (::poll(&readable, 1, 10'000) != 1)
            return 2;
        const ssize_t got = ::read(peer, buffer, sizeof buffer);
        if (got <= 0)
            return 2;
        request.append(buffer, std::size_t(got));
    }
    return 0;
}
