#!/usr/bin/env bash
set -euo pipefail

echo 'Corvane bootstrap: ferolin profile'
echo "Optimized for Ferolin Cloud GPU instances using Ubuntu or Ferolin Stack images."
export DEBIAN_FRONTEND=noninteractive
export FEROLIN_CLOUD=true
if [ ! -f "${CORVANE_BUILD_DIR:-build}/CMakeCache.txt" ] && ! grep -qs '^project(corvane ' CMakeLists.txt; then
  echo "This script builds corvane from its source, and $PWD is no corvane source checkout. Run it in one, or generate it with the source given: corvane bootstrap ferolin --source GIT-URL-OR-ARCHIVE." >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  SUDO=''
elif command -v sudo >/dev/null 2>&1; then
  SUDO='sudo'
else
  echo 'Need root or sudo to install bootstrap dependencies.' >&2
  exit 1
fi
apt_with_retry() {
  local attempts=0
  local max_attempts=18
  until "$@"; do
    attempts=$((attempts + 1))
    if [ "$attempts" -ge "$max_attempts" ]; then
      echo "Command failed after ${max_attempts} attempts: $*" >&2
      return 1
    fi
    echo "Package manager busy or command failed, retrying in 10s (${attempts}/${max_attempts})..." >&2
    sleep 10
  done
}
if command -v apt-get >/dev/null 2>&1; then
  apt_with_retry $SUDO apt-get update
  apt_with_retry $SUDO apt-get install -y python3 python3-venv python3-pip git curl openssh-client pciutils numactl iproute2 build-essential cmake ninja-build pkg-config nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev libcpp-httplib-dev libcli11-dev libyaml-cpp-dev libfmt-dev libre2-dev libssl-dev libncurses-dev libmaxminddb-dev libicu-dev pybind11-dev python3-dev
fi
if ! command -v nvidia-smi >/dev/null 2>&1; then
  echo 'nvidia-smi is missing. Install the NVIDIA driver or use a provider image with GPUs already attached.' >&2
  exit 1
fi
if ! command -v dcgmi >/dev/null 2>&1; then
  echo 'DCGM CLI not found. Trying package install, including the official NVIDIA CUDA repo if needed.'
  if command -v apt-cache >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager-4-cuda13 >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager-4-cuda12 >/dev/null 2>&1 \
    && ! apt-cache show datacenter-gpu-manager >/dev/null 2>&1 \
    && ! apt-cache show nvidia-dcgm >/dev/null 2>&1; then
    if command -v wget >/dev/null 2>&1; then
      keyring_dir="$(mktemp -d)" && wget -q -O "$keyring_dir/cuda-keyring.deb" "https://developer.download.nvidia.com/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb" && $SUDO dpkg -i "$keyring_dir/cuda-keyring.deb" && apt_with_retry $SUDO apt-get update || true; [ -z "${keyring_dir:-}" ] || rm -rf "$keyring_dir"
    fi
  fi
  if command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager-4-cuda13 >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda13
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager-4-cuda12 >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda12
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show datacenter-gpu-manager >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager
  elif command -v apt-cache >/dev/null 2>&1 && apt-cache show nvidia-dcgm >/dev/null 2>&1; then
    apt_with_retry $SUDO apt-get install -y nvidia-dcgm
  else
    echo 'Install NVIDIA DCGM from the official NVIDIA repository before running corvane test --full.'
  fi
fi
if command -v dcgmi >/dev/null 2>&1 && command -v nv-hostengine >/dev/null 2>&1; then
  if ! dcgmi discovery -l >/dev/null 2>&1; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl start nvidia-dcgm >/dev/null 2>&1 || $SUDO systemctl start nv-hostengine >/dev/null 2>&1 || true
    fi
    if command -v pgrep >/dev/null 2>&1; then
      pgrep -x nv-hostengine >/dev/null 2>&1 || ($SUDO nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &)
    else
      $SUDO nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &
    fi
    sleep 2
  fi
fi
python3 -m venv --system-site-packages .venv
source .venv/bin/activate
corvane_prefix="/opt/corvane"
corvane_src="$PWD"
corvane_build="${CORVANE_BUILD_DIR:-build}"
if [ ! -f "$corvane_build/CMakeCache.txt" ]; then
  cmake -S "$corvane_src" -B "$corvane_build" -G Ninja -DCMAKE_BUILD_TYPE="${CORVANE_BUILD_TYPE:-Release}" -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
fi
cmake --build "$corvane_build" --target corvane corvane_http_listener corvane_skypilot
$SUDO cmake --install "$corvane_build" --prefix "$corvane_prefix"
corvane_bin="$corvane_prefix/bin/corvane"
"$corvane_bin" --version
corvane_config="/etc/corvane/cluster.yaml"
case "$corvane_config" in /*) ;; "~"/*) corvane_config="$HOME/${corvane_config#"~/"}" ;; *) corvane_config="$PWD/$corvane_config" ;; esac
if [ ! -e "$corvane_config" ]; then
  mkdir -p -- "$(dirname -- "$corvane_config")"
  "$corvane_bin" --config "$corvane_config" init --provider ferolin
fi
"$corvane_bin" --config "$corvane_config" doctor --json || echo 'corvane doctor reported a problem (see its report above).' >&2
printf 'Bootstrap complete. Next: %q --config %q test --quick\n' "$corvane_bin" "$corvane_config"
