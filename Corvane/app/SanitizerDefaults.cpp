// The sanitizer build's defaults for the program (ASAN_OPTIONS adds to them): allocation stacks
// unwound in full, deep enough to reach from an allocation inside Qt's own frames to Qt's tray
// check, which the leak suppression names (scripts/sanitize-suppressions.txt); the fast
// unwinder stops in Qt's frames, built without frame pointers.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
