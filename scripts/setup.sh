#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Lumora needs.
# Non-interactive and idempotent; run as root on Debian 12. This is the only install step.
set -euo pipefail

packages=(
  # build, tests, benchmarks
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # core libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev libsqlite3-dev sqlite3 libcli11-dev libcpp-httplib-dev
  libhowardhinnant-date-dev libpcre2-dev libicu-dev libarchive-dev libsecret-1-dev
  # audio analysis: FFT of the spectrogram
  libkissfft-dev
  # desktop host
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libnotify-dev
  # run time: media playback in the web view, companion programs, folder opening
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-gl
  ffmpeg xdg-utils ca-certificates tzdata
  # tests: virtual display, private session bus, keyring
  xvfb xauth xdotool imagemagick dbus dbus-x11 gnome-keyring libsecret-tools playerctl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
