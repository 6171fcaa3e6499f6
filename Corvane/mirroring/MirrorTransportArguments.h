#pragma once

#include <QStringList>

namespace corvane {

// The remuxer's ffmpeg arguments: fragmented MP4 in on standard input, MPEG-TS out on standard
// output, streams copied. The broadcast's join detection relies on what they fix: the video on
// PID 0x100, the PMT on PID 0x1000, and PAT and PMT written before every key frame; a small
// probe, no mux delay and a flush per packet keep the delay to a few milliseconds. The system's
// sound comes in later than the screen, so a fragment's sound ends before its pictures do:
// an interleaving span of 1 µs lets every picture out as soon as a later packet is in, instead
// of holding it until sound as late as it arrives (a fragment or more, 70 ms at 720p30). Video PES
// packets carry their length (when it fits in 16 bits), so a receiver decodes a picture as soon
// as it has arrived instead of waiting for the next one to begin (a frame later).
inline const QStringList& mirrorTransportArguments()
{
    static const QStringList arguments {
        u"-hide_banner"_qs, u"-loglevel"_qs, u"error"_qs, u"-nostdin"_qs,
        u"-f"_qs, u"mov"_qs, u"-probesize"_qs, u"32768"_qs, u"-analyzeduration"_qs, u"100000"_qs,
        u"-i"_qs, u"pipe:0"_qs, u"-map"_qs, u"0:v:0"_qs, u"-map"_qs, u"0:a:0?"_qs,
        u"-c"_qs, u"copy"_qs, u"-bsf:v"_qs, u"h264_mp4toannexb"_qs,
        u"-max_interleave_delta"_qs, u"1"_qs, u"-muxdelay"_qs, u"0"_qs, u"-muxpreload"_qs, u"0"_qs,
        u"-mpegts_start_pid"_qs, QString::number(256), u"-mpegts_pmt_start_pid"_qs, QString::number(4096),
        u"-mpegts_flags"_qs, u"+pat_pmt_at_frames"_qs, u"-omit_video_pes_length"_qs, u"0"_qs, u"-flush_packets"_qs, u"1"_qs,
        u"-f"_qs, u"mpegts"_qs, u"pipe:1"_qs,
    };
    return arguments;
}

} // namespace corvane
