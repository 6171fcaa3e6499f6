// A process that counts the TLS library's allocations by the thread that made them, runs one
// HTTPS transfer on a thread of its own to warm the library's shared state, then a second one
// on a thread that stays alive afterwards, as a pool's idle worker does. It prints how many of
// the second thread's allocations are still held once its transfer has returned: a worker that
// lets go of its thread state holds none, and nothing is then left for the thread's end.
// Arguments: the URL, a CURLOPT_CONNECT_TO entry and the certificate authority's PEM file.
#include "maker-framework/CurlTransfer.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

std::mutex allocationsLock;
std::unordered_map<void*, unsigned>* allocations = nullptr; // live block -> the thread that made it

// Threads by number: a system's thread identity can pass to a thread started later.
std::atomic<unsigned> threadsNumbered{0};
unsigned threadNumber()
{
    thread_local const unsigned number = ++threadsNumbered;
    return number;
}

void track(void* block, void* replaced)
{
    const std::lock_guard guard(allocationsLock);
    if (replaced)
        allocations->erase(replaced);
    if (block)
        (*allocations)[block] = threadNumber();
}

void* countedMalloc(size_t size, const char*, int)
{
    void* block = std::malloc(size);
    track(block, nullptr);
    return block;
}

void* countedRealloc(void* old, size_t size, const char*, int)
{
    // The library frees a block itself rather than ask for 0 bytes; a failed move leaves the
    // old block in place.
    track(nullptr, old);
    void* block = std::realloc(old, size);
    track(block ? block : old, nullptr);
    return block;
}

void countedFree(void* block, const char*, int)
{
    track(nullptr, block);
    std::free(block);
}

std::size_t heldBy(unsigned thread)
{
    const std::lock_guard guard(allocationsLock);
    std::size_t held = 0;
    for (const auto& [block, owner] : *allocations)
        held += owner == thread ? 1 : 0;
    return held;
}

} // namespace

int main(int argc, char** argv)
{
    allocations = new std::unordered_map<void*, unsigned>;
    // Only before the library's first allocation.
    if (argc != 4 || CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1)
        return 2;

    vossik::CurlTransferSetup setup;
    setup.request.url = QUrl(QString::fromUtf8(argv[1]));
    setup.request.method = "GET";
    setup.maximumBytes = 4096;
    setup.connectTo = {QString::fromUtf8(argv[2])};
    const QByteArray authorities = argv[3];
    setup.configure = [authorities](CURL* easy) { curl_easy_setopt(easy, CURLOPT_CAINFO, authorities.constData()); };
    const auto transferOn = [&setup](vossik::CurlTransfer& transfer) {
        transfer.run(setup);
        return transfer.future().result().outcome == vossik::CurlTransferResult::Outcome::response;
    };

    bool warmed = false;
    std::thread([&] {
        vossik::CurlTransfer transfer;
        warmed = transferOn(transfer);
    }).join();

    std::mutex lock;
    std::condition_variable changed;
    bool answered = false;
    bool done = false;
    bool released = false;
    unsigned workerNumber = 0;
    std::thread worker([&] {
        vossik::CurlTransfer transfer;
        const bool ok = transferOn(transfer);
        std::unique_lock guard(lock);
        answered = ok;
        workerNumber = threadNumber();
        done = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    });
    std::size_t held = 0;
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return done; });
        held = heldBy(workerNumber);
        released = true;
        changed.notify_all();
    }
    worker.join();
    if (!warmed || !answered)
        return 3;
    std::printf("%zu\n", held);
    return 0;
}
