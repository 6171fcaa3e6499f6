#pragma once

// Waiting on the event loop in tests: one definition for every test program, whether it runs
// a QCoreApplication (model and service tests) or the GUI test main (window tests), so the
// helpers of both kinds can be used together.

#include <chrono>
#include <functional>

namespace corvane::test {

// Runs the event loop (deferred deletes included) until `condition` holds or `deadline`
// passes; returns the condition's last value. Deadlines are generous: machines running the
// tests may be busy.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Runs the event loop for a while.
void spin(std::chrono::milliseconds duration);

// Runs the event loop once over everything queued so far (deferred deletes included).
void processEvents();

} // namespace corvane::test
