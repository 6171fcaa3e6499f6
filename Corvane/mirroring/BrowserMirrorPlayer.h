#pragma once

#include <QByteArray>
#include <QString>

namespace corvane::BrowserMirrorPlayer {

// The page on which the TV's viewer enters the eight-digit broadcast code; `retry` asks to
// check the code after a refused one. Served as "text/html; charset=utf-8".
QString joinPage(bool retry);
// The page that plays the broadcast whose token is `token`: the video, the status panel with
// "Watch live", and the player script under "/screen/<token>/".
QString livePage(const QString& token);
// The player script ("player.js"), compiled into the program.
const QByteArray& playerScript();

} // namespace corvane::BrowserMirrorPlayer
