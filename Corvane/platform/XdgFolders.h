#pragma once

// Stands in for the Mac's per-user Application Support, Caches and temporary folders:
// the XDG base directories, with our own folders kept private (0700, owned by us).

#include <QString>

namespace corvane::platform {

// The application identifier that names our folders and preference domain.
inline constexpr const char* applicationIdentifier = "com.vossikhq.Corvane";

struct XdgFolders {
    // $XDG_DATA_HOME, else ~/.local/share (the Application Support folder's stand-in).
    static QString dataHome();
    // $XDG_CONFIG_HOME, else ~/.config (where the preference domains live).
    static QString configHome();
    // $XDG_CACHE_HOME, else ~/.cache (the Caches folder's stand-in).
    static QString cacheHome();
    // $XDG_RUNTIME_DIR when it is set, absolute, a real folder, ours and 0700; else empty.
    static QString runtimeDir();
    // The user's home folder ($HOME, else the password database).
    static QString home();
};

// Makes sure `path` is a private folder of ours: creates missing folders with 0700 (the last
// one and any missing parents), then refuses (std::system_error) a final component that is a
// symbolic link, not a folder, owned by someone else, or open to group or others.
void ensurePrivateDirectory(const QString& path);

} // namespace corvane::platform
