#!/usr/bin/env bash
set -euo pipefail

echo 'Corvane bootstrap: orchestrator profile'
echo "SkyPilot-managed cluster. Node IPs are read from SKYPILOT_NODE_IPS at runtime. Recovery uses \`sky exec\` / \`sky launch --retry-until-up\`."
export DEBIAN_FRONTEND=noninteractive
true
if [ ! -f "${CORVANE_BUILD_DIR:-build}/CMakeCache.txt" ] && ! grep -qs '^project(corvane ' CMakeLists.txt; then
  echo "This script builds corvane from its source, and $PWD is no corvane source checkout. Run it in one, or generate it with the source given: corvane bootstrap orchestrator --source GIT-URL-OR-ARCHIVE." >&2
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
python3 -m venv .venv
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
corvane_config="configs/cluster.yaml"
case "$corvane_config" in /*) ;; "~"/*) corvane_config="$HOME/${corvane_config#"~/"}" ;; *) corvane_config="$PWD/$corvane_config" ;; esac
if [ ! -e "$corvane_config" ]; then
  mkdir -p -- "$(dirname -- "$corvane_config")"
  "$corvane_bin" --config "$corvane_config" init --provider orchestrator
fi
"$corvane_bin" --config "$corvane_config" doctor --json || echo 'corvane doctor reported a problem (see its report above).' >&2
printf 'Bootstrap complete. Next: %q --config %q test --quick\n' "$corvane_bin" "$corvane_config"
echo 'Installing corvane agent...'
if [ -z "${CORVANE_NODE_TOKEN:-}" ] && ! $SUDO test -s /etc/corvane/node-token; then
  echo 'The agent needs its node token: set CORVANE_NODE_TOKEN or put it into /etc/corvane/node-token, then run this script again.' >&2
  exit 1
fi
getent group corvane >/dev/null 2>&1 || $SUDO groupadd --system corvane
id -u corvane >/dev/null 2>&1 || $SUDO useradd --system --shell /usr/sbin/nologin --no-create-home -g corvane corvane
$SUDO usermod -a -G video corvane 2>/dev/null || true
$SUDO install -d -m 0755 /etc/corvane
$SUDO install -d -m 0750 -o corvane -g corvane /var/lib/corvane /var/log/corvane
$SUDO install -m 0640 -o root -g corvane /dev/null /etc/corvane/agent.conf
$SUDO tee /etc/corvane/agent.conf >/dev/null <<'CORVANE_AGENT_CONF'
# The corvane node agent's settings. Owned by root, readable by
# the `corvane` system user via EnvironmentFile=.
CORVANE_API_URL=https://collector.example.com:8443/v1/ingest
CORVANE_ORG=
CORVANE_NODE_ID=gpu-node-07
CORVANE_TOKEN_FILE=/etc/corvane/node-token
CORVANE_AGENT_CONF
if [ -n "${CORVANE_NODE_TOKEN:-}" ]; then
  $SUDO install -m 0640 -o root -g corvane /dev/null /etc/corvane/node-token
  printf '%s' "$CORVANE_NODE_TOKEN" | $SUDO tee /etc/corvane/node-token >/dev/null
fi
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO tee /etc/systemd/system/corvane-agent.service >/dev/null <<'CORVANE_AGENT_UNIT'
[Unit]
Description=Corvane node agent (GPU telemetry to the collector)
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=600
StartLimitBurst=5

[Service]
Type=simple
User=corvane
Group=corvane
SupplementaryGroups=video
EnvironmentFile=/etc/corvane/agent.conf
ExecStart=/opt/corvane/bin/corvane agent
Restart=on-failure
RestartSec=15
MemoryMax=512M
CPUWeight=20
ProtectSystem=strict
NoNewPrivileges=true
ReadOnlyPaths=/
ReadWritePaths=/var/lib/corvane /var/log/corvane

[Install]
WantedBy=multi-user.target
CORVANE_AGENT_UNIT
  $SUDO systemctl daemon-reload
  $SUDO systemctl enable --now corvane-agent.service
  echo 'Corvane agent installed and started via systemd.'
else
  # shellcheck disable=SC2016
  $SUDO sh -c 'set -a; . /etc/corvane/agent.conf; set +a; exec nohup setpriv --reuid=corvane --regid=corvane --init-groups "$0" agent >>/var/log/corvane/agent.log 2>&1' "$corvane_bin" &
  echo 'Corvane agent started via nohup. Log: /var/log/corvane/agent.log'
fi
