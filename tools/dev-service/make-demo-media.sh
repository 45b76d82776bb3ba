#!/usr/bin/env bash
# The development service's demo media, made from ffmpeg's lavfi sources into
# the folder given: hls/ holds 6 s of HLS in three 2 s segments, made as the
# tests' fixture is, and cover.png, a 1200x600 picture. Nothing is downloaded.
set -euo pipefail

out=${1:?usage: make-demo-media.sh FOLDER}
mkdir -p "$out/hls"
ffmpeg -v error -nostdin -y \
  -f lavfi -i testsrc2=size=320x240:rate=25:duration=6 -f lavfi -i sine=frequency=440:duration=6 \
  -c:v libx264 -g 50 -keyint_min 50 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -shortest \
  -f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename "$out/hls/seg%d.ts" "$out/hls/vod.m3u8"

# The now-playing demo's cover: one 1200x600 frame of the test pattern.
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1200x600 -frames:v 1 "$out/cover.png"
