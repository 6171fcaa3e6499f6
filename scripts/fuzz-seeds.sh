#!/usr/bin/env bash
# Makes the seed files of the fuzz targets that a script can make, so nothing binary is
# committed: small MP4 and Matroska files from ffmpeg's test sources, in the layouts the
# seek-index inspector tells apart (also the track reader's seeds), and (as root, where network namespaces can be made) what
# real peers send: GSSDP's, GUPnP's and VLC's M-SEARCH datagrams and GUPnP's SOAP bodies
# (scripts/fuzz_captures.py). Hand-written text seeds live in fuzz-seeds/.
# Usage: scripts/fuzz-seeds.sh OUTPUT-FOLDER (one folder per target below it)
set -euo pipefail
out=${1:?usage: fuzz-seeds.sh OUTPUT-FOLDER}
mp4="$out/fuzz_mp4_index"
mkv="$out/fuzz_matroska_index"
mkdir -p "$mp4" "$mkv"
[ -e "$out/.made" ] && exit 0

ffmpeg=${FFMPEG:-ffmpeg}
make() { "$ffmpeg" -nostdin -hide_banner -loglevel error -y "$@"; }
# A second of small video and sound: few samples, so each file stays a few kilobytes and the
# fuzzer mutates structure rather than media data.
video=(-f lavfi -i testsrc2=size=64x48:rate=5:duration=1)
audio=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1)
h264=(-c:v libx264 -preset ultrafast -g 5 -c:a aac -b:a 16k)

make "${video[@]}" "${audio[@]}" "${h264[@]}" -f mp4 "$mp4/index-at-end.mp4"
make "${video[@]}" "${audio[@]}" "${h264[@]}" -movflags +faststart -f mp4 "$mp4/front-index.mp4"
make "${video[@]}" "${audio[@]}" "${h264[@]}" -movflags frag_keyframe+empty_moov+default_base_moof -f mp4 "$mp4/fragmented.mp4"
make "${video[@]}" "${h264[@]}" -an -f mov "$mp4/video.mov"
make "${audio[@]}" -c:a aac -b:a 16k -f ipod "$mp4/audio.m4a"
make "${video[@]}" "${audio[@]}" -c:v mpeg4 -c:a aac -b:a 16k -f mp4 -write_tmcd 0 "$mp4/mpeg4.mp4"
make "${video[@]}" "${h264[@]}" -an -use_editlist 0 -movflags +faststart -f mp4 "$mp4/video-only.mp4"

make "${video[@]}" "${audio[@]}" "${h264[@]}" -f matroska "$mkv/cues-at-end.mkv"
make "${video[@]}" "${audio[@]}" "${h264[@]}" -reserve_index_space 4096 -f matroska "$mkv/cues-in-front.mkv"
make "${video[@]}" -c:v libvpx -b:v 50k -deadline realtime -an -f webm "$mkv/video.webm"
make "${video[@]}" -c:v libvpx -b:v 50k -deadline realtime -an -live 1 -f webm "$mkv/live.webm"
make "${audio[@]}" -c:a libopus -b:a 16k -f matroska "$mkv/audio.mka"

# The track reader reads both kinds of header.
tracks="$out/fuzz_container_tracks"
mkdir -p "$tracks"
cp "$mp4"/* "$mkv"/* "$tracks"/

captures=$(dirname "${BASH_SOURCE[0]}")/fuzz_captures.py
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && /usr/bin/python3 -c 'import gi' 2>/dev/null; then
  timeout 120 unshare -n /usr/bin/python3 "$captures" "$out/fuzz_ssdp_search" "$out/fuzz_soap_fields" \
    || echo "fuzz-seeds: no captures of real peers; the committed seeds remain"
fi
touch "$out/.made"
