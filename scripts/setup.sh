#!/usr/bin/env bash
# Installs every Debian package the project needs and puts the editor fonts into
# the asset folder. Safe to run again: apt is only touched when something is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev  # the fuzz build (scripts/fuzz.sh): libFuzzer and the sanitizers
  libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan-dev vulkan-tools vulkan-validationlayers mesa-vulkan-drivers
  libshaderc-dev glslang-dev spirv-tools spirv-cross libspirv-cross-c-shared-dev
  libglfw3-dev libimgui-dev
  libassimp-dev libtinygltf-dev libtinyobjloader-dev libmeshoptimizer-dev
  nlohmann-json3-dev libfmt-dev libabsl-dev
  libpng-dev zlib1g-dev
  libsdl2-dev libsndfile1-dev
  libpulse-dev  # the audio loopback's fallback when SDL offers no monitor device
  libkissfft-dev  # the audio spectrum's real FFT
  fonts-proggy fonts-font-awesome
  xvfb xauth
  imagemagick xdotool  # the editor's end-to-end tests: screenshots, X input
  libx11-dev  # the shell reads the X server's event times; its end-to-end tests send the window a close request
  libxrandr-dev  # the window library's native X11 header includes it
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Fonts the editor loads, copied from the system packages (never committed).
fonts="$here/assets/fonts/ui"
mkdir -p "$fonts"
cp -f /usr/share/fonts/truetype/proggy/ProggyTiny.ttf "$fonts/ProggyTiny.ttf"
cp -f /usr/share/fonts/truetype/font-awesome/fontawesome-webfont.ttf "$fonts/fa-solid-900.ttf"
echo "setup: done"
