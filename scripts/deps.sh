#!/usr/bin/env bash
# Installs what building, running and testing Kivo needs: Debian packages (when missing) and the
# page's npm packages (when the lock file changed). Quick when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  g++ cmake ninja-build make pkg-config lld clang-format
  # libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev libssl-dev libglib2.0-dev libgtk-3-dev
  libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev libx11-dev libxcb1-dev libxcb-randr0-dev
  libsecret-1-dev libidn2-dev libasound2-dev libasound2-plugins libbrotli-dev brotli libturbojpeg0-dev
  # media tools
  ffmpeg
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography python3-botocore xvfb xauth x11-xserver-utils
  locales gnome-keyring libsecret-tools dbus-x11 dbus-daemon openssl curl xdotool libxtst-dev openbox util-linux imagemagick
  # the window's tests: fake D-Bus peers, H.264 in the page, X property tools
  python3-dbus python3-gi gstreamer1.0-libav gstreamer1.0-plugins-good x11-utils xclip
  # the end-to-end tests: WebKit's WebDriver, pgrep for what is left running
  webkit2gtk-driver procps
  # the chosen FFmpeg's checks: access lists that let another user write
  acl
  # the layout check of the Python files
  black
  # the page
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if [ "$p" = nodejs ] || [ "$p" = npm ]; then
    command -v "${p/nodejs/node}" >/dev/null 2>&1 && continue
  fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A locale whose decimal separator is a comma: the tests check that arguments and JSON ignore it.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  echo "deps: generating the de_DE.UTF-8 locale"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# The page's packages, from the committed lock file.
if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.kivo-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s web/package-lock.json "$stamp"; then
    echo "deps: npm ci in web/"
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
