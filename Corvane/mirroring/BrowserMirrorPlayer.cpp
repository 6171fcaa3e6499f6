#include "Corvane/mirroring/BrowserMirrorPlayer.h"

namespace corvane::BrowserMirrorPlayer {

using namespace Qt::Literals::StringLiterals;

// Made at build time from player.js beside this file.
extern const unsigned char playerScriptBytes[];
extern const unsigned long playerScriptSize;

QString joinPage(bool retry)
{
    const QString paragraph = retry
        ? u"Check the code on your computer. If another TV claimed this broadcast, start a new one on the computer."_s
        : u"Enter the eight-digit code shown on your computer."_s;
    return u"<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
           "<title>Join Corvane</title>\n<style>\n"
           "body{margin:8vh 8vw;background:#10131b;color:#fff;font:1.5rem system-ui}\n"
           "input,button{font:inherit;padding:.45em .65em;margin:.4em .25em .4em 0}\n"
           "input{width:9em;letter-spacing:.18em}\n"
           "input:focus,button:focus{outline:4px solid #36cddd}\n"
           "</style>\n</head>\n<body>\n<h1>Join Corvane</h1>\n<p>"_s
        + paragraph
        + u"</p>\n<form method=\"get\" action=\"/watch\">\n<label for=\"code\">Broadcast code</label><br>\n"
          "<input id=\"code\" name=\"code\" type=\"text\" inputmode=\"numeric\" pattern=\"[0-9]{8}\" minlength=\"8\" "
          "maxlength=\"8\" required autocomplete=\"off\" autofocus>\n"
          "<button type=\"submit\">Join</button>\n</form>\n</body>\n</html>\n"_s;
}

QString livePage(const QString& token)
{
    const QString base = u"/screen/"_s + token.toHtmlEscaped() + u'/';
    return u"<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
           "<title>Corvane \u00b7 Live screen</title>\n<style>\n"
           "*{box-sizing:border-box}\n"
           "body{margin:0;background:#090b10;color:#fff;font:1.3rem system-ui}\n"
           "video{width:100vw;height:100vh;object-fit:contain}\n"
           "section{position:absolute;top:10%;left:8%;right:8%}\n"
           "button{padding:.65em 1em;font:inherit}\n"
           "button:focus{outline:4px solid #36cddd}\n"
           "p{max-width:36em}\n"
           "</style>\n</head>\n<body>\n<video id=\"screen\" playsinline data-playlist=\""_s
        + base
        + u"index.m3u8\"></video>\n<section id=\"panel\">\n<h1>Corvane</h1>\n"
          "<p id=\"message\" role=\"status\">Your computer screen is ready.</p>\n"
          "<button id=\"watch\" autofocus>Watch live</button>\n</section>\n<script src=\""_s
        + base + u"player.js\"></script>\n</body>\n</html>\n"_s;
}

const QByteArray& playerScript()
{
    static const QByteArray script = QByteArray::fromRawData(reinterpret_cast<const char*>(playerScriptBytes),
                                                             qsizetype(playerScriptSize));
    return script;
}

} // namespace corvane::BrowserMirrorPlayer
