#pragma once

// The signal layer of crash diagnostics: it installs the fatal-signal observer and, inside
// the signal handler, writes a short report using only async-signal-safe calls on memory
// prepared before any handler was installed. Plain functions over process-wide static
// state; no Qt and no allocation, so the crash test helper can build it on its own.

extern "C" {

// Remembers the report path and header (copied) and observes SIGABRT, SIGBUS, SIGFPE,
// SIGILL, SIGSEGV and SIGTRAP. Returns the number of signals observed; 0 when nothing was
// done: a null or empty argument, a path of 1,024 bytes or more, a header of 640 bytes or
// more, or a second call in the same process. A signal that is ignored, or handled by
// anyone else (a sanitizer, for example), is left as it is.
int vossik_crash_start(const char* path, const char* header);

// Names the application's last action for a later report. The text is not copied: it must
// live for the whole process (a string literal); null forgets it.
void vossik_crash_last_action(const char* text);
}
